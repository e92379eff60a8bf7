#pragma once

// Tests use the real channel object names, so every test that touches them holds
// ctest's "channels" resource lock and removes the objects it uses before and after.

#include "ipc/ChannelLink.h"
#include "ipc/ShmRules.h"

#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace halvo_test
{

inline void unlinkChannel (int channel)
{
    char name[TrymIPC::CHANNEL_NAME_CAPACITY];
    if (TrymIPC::channelObjectName (channel, name))
        ::shm_unlink (name);
}

// Removes the listed channel objects on construction and destruction.
struct ScopedChannels
{
    explicit ScopedChannels (std::initializer_list<int> list) : channels (list) { clear(); }
    ~ScopedChannels() { clear(); }
    void clear() const { for (int c : channels) unlinkChannel (c); }
    std::vector<int> channels;
};

// Some tests make or inspect objects through their paths in /dev/shm, which only
// Linux has (also under the macOS-rules layer); on a Mac they are skipped.
inline bool hasShmPaths() { return ::access ("/dev/shm", F_OK) == 0; }
#define HALVO_SKIP_WITHOUT_SHM_PATHS() \
    if (! halvo_test::hasShmPaths()) GTEST_SKIP() << "needs the objects' paths in /dev/shm, which only Linux has"

inline const char* shmPath (int channel, std::string& storage)
{
    char name[TrymIPC::CHANNEL_NAME_CAPACITY];
    TrymIPC::channelObjectName (channel, name);
    storage = std::string ("/dev/shm") + name;
    return storage.c_str();
}

// fstat of the object under the channel's name, through shm_open as the link
// itself sees it (on macOS there is no path to stat). False if it cannot be opened.
inline bool objectStat (int channel, struct stat& st)
{
    char name[TrymIPC::CHANNEL_NAME_CAPACITY];
    if (! TrymIPC::channelObjectName (channel, name))
        return false;
    const int fd = ::shm_open (name, O_RDONLY, 0);
    if (fd < 0)
        return false;
    const bool ok = ::fstat (fd, &st) == 0;
    ::close (fd);
    return ok;
}

// The size an object has once the plug-in or a companion has sized it for one
// segment of 1,048,960 bytes: exactly that on Linux; on macOS rounded up to the
// sizer's page size, which the macOS-rules layer takes from HALVO_MACOS_PAGE_SIZE.
// 0 where it cannot be known (on a Mac, whose processes may round to 4 or 16 KiB).
inline size_t sizedObjectSize()
{
    constexpr size_t segmentBytes = 1048960;
    if (! TrymIPC::shm::macRules)
        return segmentBytes;
    const char* page = std::getenv ("HALVO_MACOS_PAGE_SIZE");
    if (page == nullptr)
        return 0;
    const size_t p = (size_t) std::strtoul (page, nullptr, 10);
    return p == 0 ? 0 : (segmentBytes + p - 1) / p * p;
}

// A channel object as a companion that starts before the plug-in makes it:
// created with `mode`, sized once, stamped with the magic, version 2 and the
// channel number, send write index at `sendWriteIndex`. False on any failure.
inline bool makeCompanionObject (int channel, mode_t mode, uint32_t sendWriteIndex = 0)
{
    char name[TrymIPC::CHANNEL_NAME_CAPACITY];
    if (! TrymIPC::channelObjectName (channel, name))
        return false;
    const int fd = ::shm_open (name, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return false;
    void* p = ::ftruncate (fd, (off_t) TrymIPC::SEGMENT_SIZE) == 0
                  ? ::mmap (nullptr, TrymIPC::SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    ::close (fd);
    if (p == MAP_FAILED)
        return false;
    auto* s = static_cast<TrymIPC::ChannelSegment*> (p);
    s->magic.store (TrymIPC::SEGMENT_MAGIC);
    s->version.store (TrymIPC::SEGMENT_VERSION);
    s->channel.store (channel);
    s->sendRing.writeIndex.store (sendWriteIndex);
    s->sendRing.readIndex.store (sendWriteIndex);
    ::munmap (p, TrymIPC::SEGMENT_SIZE);
    return true;
}

} // namespace halvo_test
