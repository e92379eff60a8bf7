#pragma once

// Tests use the real channel object names, so every test that touches them holds
// ctest's "channels" resource lock and removes the objects it uses before and after.

#include "ipc/ChannelLink.h"

#include <initializer_list>
#include <sys/mman.h>
#include <string>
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

inline const char* shmPath (int channel, std::string& storage)
{
    char name[TrymIPC::CHANNEL_NAME_CAPACITY];
    TrymIPC::channelObjectName (channel, name);
    storage = std::string ("/dev/shm") + name;
    return storage.c_str();
}

} // namespace halvo_test
