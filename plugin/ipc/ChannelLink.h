#pragma once

// Opening and closing the shared objects behind the numbered channels. These are
// the only functions of the link that call the system; none of them may run on an
// audio thread.

#include "TrymIPC.h"

namespace TrymIPC
{

constexpr int CHANNEL_NAME_CAPACITY = 36;

// "/TrymLive_Ch07" for 7. Returns false, leaving `name` empty, outside 1..64.
bool channelObjectName (int channelNumber, char (&name)[CHANNEL_NAME_CAPACITY]) noexcept;

enum class MapResult
{
    ok,
    badChannel,     // not 1..64
    missing,        // no such object (only when not asked to create)
    cannotOpen,     // shm_open refused it
    foreignOwner,   // the object belongs to another user
    cannotSize,     // ftruncate failed
    wrongSize,      // the object is not exactly one segment long
    cannotMap       // mmap failed
};

const char* describe (MapResult) noexcept;

// [message thread] The plug-in's side: opens the channel's object, creating it
// owner-only if it is absent, sizes it, maps it read-write and validates it (a
// wrong magic or version resets it). Returns null on any failure.
ChannelSegment* openChannelForPlugin (int channelNumber, MapResult* why = nullptr) noexcept;

// The companion's side: maps an existing object without creating, sizing or
// validating it. `writable` false maps it read-only, for inspection.
ChannelSegment* openExistingChannel (int channelNumber, bool writable, MapResult* why = nullptr) noexcept;

// Unmaps a segment returned by either of the above. Never touches its contents.
void unmapChannel (const ChannelSegment* segment) noexcept;

} // namespace TrymIPC
