#include "ChannelLink.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TrymIPC
{

bool channelObjectName (int channelNumber, char (&name)[CHANNEL_NAME_CAPACITY]) noexcept
{
    name[0] = '\0';

    if (channelNumber < FIRST_CHANNEL || channelNumber > LAST_CHANNEL)
        return false;

    char base[32];
    std::snprintf (base, sizeof (base), "TrymLive_Ch%02d", channelNumber);
    std::snprintf (name, sizeof (name), "/%s", base);
    return true;
}

const char* describe (MapResult r) noexcept
{
    switch (r)
    {
        case MapResult::ok:           return "ok";
        case MapResult::badChannel:   return "channel must be 1 to 64";
        case MapResult::missing:      return "no such channel object (is the plug-in loaded on it?)";
        case MapResult::cannotOpen:   return "the channel object cannot be opened";
        case MapResult::foreignOwner: return "the channel object belongs to another user";
        case MapResult::cannotSize:   return "the channel object cannot be sized";
        case MapResult::wrongSize:    return "the channel object has the wrong size";
        case MapResult::cannotMap:    return "the channel object cannot be mapped";
    }
    return "unknown";
}

namespace
{
    ChannelSegment* fail (MapResult* why, MapResult r, int fd = -1) noexcept
    {
        if (fd >= 0)
            ::close (fd);
        if (why != nullptr)
            *why = r;
        return nullptr;
    }

    bool hasSegmentSize (int fd) noexcept
    {
        struct stat st {};
        return ::fstat (fd, &st) == 0 && st.st_size == (off_t) SEGMENT_SIZE;
    }

    ChannelSegment* mapAndClose (int fd, bool writable) noexcept
    {
        const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
        void* p = ::mmap (nullptr, SEGMENT_SIZE, prot, MAP_SHARED, fd, 0);
        // A live mapping does not need its descriptor.
        ::close (fd);
        return p == MAP_FAILED ? nullptr : static_cast<ChannelSegment*> (p);
    }
}

ChannelSegment* openChannelForPlugin (int channelNumber, MapResult* why) noexcept
{
    char name[CHANNEL_NAME_CAPACITY];
    if (! channelObjectName (channelNumber, name))
        return fail (why, MapResult::badChannel);

    // The channel carries a user's audio, so the object is private to that user.
    // Creating exclusively tells us whether we made it; the mode is then set again
    // explicitly because shm_open's mode is filtered by the process umask.
    int fd = ::shm_open (name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0)
    {
        ::fchmod (fd, 0600);
    }
    else
    {
        if (errno != EEXIST)
            return fail (why, MapResult::cannotOpen);

        fd = ::shm_open (name, O_RDWR, 0600);
        if (fd < 0)
            return fail (why, MapResult::cannotOpen);

        // Another user's object could be read or rewritten behind our back.
        struct stat st {};
        if (::fstat (fd, &st) != 0 || st.st_uid != ::geteuid())
            return fail (why, MapResult::foreignOwner, fd);
    }

    // macOS refuses to resize a shared memory object once it has a size, so the
    // size is set only where it differs (on Linux the outcome is the same).
    if (! hasSegmentSize (fd) && ::ftruncate (fd, (off_t) SEGMENT_SIZE) != 0)
        return fail (why, MapResult::cannotSize, fd);

    // Mapping more than the object holds would turn every access past its end
    // into a bus error on the audio thread.
    if (! hasSegmentSize (fd))
        return fail (why, MapResult::wrongSize, fd);

    auto* segment = mapAndClose (fd, true);
    if (segment == nullptr)
        return fail (why, MapResult::cannotMap);

    validateOrInitialise (*segment, channelNumber);

    if (why != nullptr)
        *why = MapResult::ok;
    return segment;
}

ChannelSegment* openExistingChannel (int channelNumber, bool writable, MapResult* why) noexcept
{
    char name[CHANNEL_NAME_CAPACITY];
    if (! channelObjectName (channelNumber, name))
        return fail (why, MapResult::badChannel);

    const int fd = ::shm_open (name, writable ? O_RDWR : O_RDONLY, 0);
    if (fd < 0)
        return fail (why, errno == ENOENT ? MapResult::missing : MapResult::cannotOpen);

    if (! hasSegmentSize (fd))
        return fail (why, MapResult::wrongSize, fd);

    auto* segment = mapAndClose (fd, writable);
    if (segment == nullptr)
        return fail (why, MapResult::cannotMap);

    if (why != nullptr)
        *why = MapResult::ok;
    return segment;
}

void unmapChannel (const ChannelSegment* segment) noexcept
{
    if (segment != nullptr)
        ::munmap (const_cast<ChannelSegment*> (segment), SEGMENT_SIZE);
}

} // namespace TrymIPC
