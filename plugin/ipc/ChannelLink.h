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
    cannotMap,      // mmap failed
    cannotReserve,  // no memory could be set aside for the whole object (Linux)
    hardLinked,     // the object has another name besides the channel's
    wrongMagic,     // companion side: the plug-in has not set the object up
    wrongVersion    // companion side: set up by a plug-in of another link version
};

const char* describe (MapResult) noexcept;

// Which object a mapping was made of: names can be removed and made again.
struct ObjectIdentity
{
    uint64_t device = 0, inode = 0;
    bool operator== (const ObjectIdentity& o) const noexcept { return device == o.device && inode == o.inode; }
    bool operator!= (const ObjectIdentity& o) const noexcept { return ! (*this == o); }
};

// [message thread] The plug-in's side: opens the channel's object, creating it
// if it is absent, makes it owner-only, sizes it, sets its memory aside (Linux),
// maps it read-write and validates it (a wrong magic or version resets it).
// Refuses another user's object and one with more than one name. Returns null on
// any failure; an object this call created is then removed again.
ChannelSegment* openChannelForPlugin (int channelNumber, MapResult* why = nullptr, ObjectIdentity* identity = nullptr) noexcept;

// [message thread] Whether the object now under the channel's name is the one
// `identity` names. False once it has been removed (a companion that quit and
// cleaned up) or removed and made again (a companion that restarted): a mapping
// of the old object still works, but nobody else reads or writes it any more.
// True where the name cannot be looked at for any other reason, so that a
// passing error never tears down a working connection.
bool isCurrentObject (int channelNumber, const ObjectIdentity& identity) noexcept;

// The companion's side: maps an existing object without creating, sizing or
// resetting it. `writable` true is for taking part in the link: the object must
// then be this user's, have no other name, and carry the plug-in's magic and
// version, so that nothing else is ever written to. `writable` false maps
// whatever is there read-only, for inspection.
ChannelSegment* openExistingChannel (int channelNumber, bool writable, MapResult* why = nullptr) noexcept;

// Unmaps a segment returned by either of the above. Never touches its contents.
void unmapChannel (const ChannelSegment* segment) noexcept;

} // namespace TrymIPC
