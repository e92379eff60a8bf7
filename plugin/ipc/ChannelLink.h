#pragma once

// Opening and closing the shared objects behind the numbered channels. These,
// the re-attach check (ChannelReattach.h) and the claims (ChannelClaims.h) are
// the only functions of the link that call the system; none of them may run on an
// audio thread. Where Linux and macOS treat shared memory differently, ShmRules.h
// says how, and the code below follows whichever rules the build selects.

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
    notSharedMemory,// something else under the name: a FIFO, a device, a socket
    foreignOwner,   // the object belongs to another user
    cannotSize,     // ftruncate failed
    wrongSize,      // the object's size cannot hold one segment
    cannotMap,      // mmap failed
    cannotReserve,  // no memory could be set aside for the whole object (Linux)
    hardLinked,     // the object has another name besides the channel's (Linux)
    wrongMagic,     // companion side: the plug-in has not set the object up
    wrongVersion    // companion side: set up by a plug-in of another link version
};

const char* describe (MapResult) noexcept;

// Which object a mapping was made of: names can be removed and made again. Only
// Linux can say (device and inode); macOS's fstat leaves both 0, and the identity
// is then unknown (see ChannelReattach.h for how a replaced object is found there).
struct ObjectIdentity
{
    uint64_t device = 0, inode = 0;
    bool isKnown() const noexcept { return inode != 0; }
    bool operator== (const ObjectIdentity& o) const noexcept { return device == o.device && inode == o.inode; }
    bool operator!= (const ObjectIdentity& o) const noexcept { return ! (*this == o); }
};

// What fstat says about an object, for display.
struct ObjectFacts
{
    uint32_t mode = 0;      // permission bits only
    uint32_t owner = 0;
    int64_t size = 0;

    // Another user may read or write the channel's audio. The plug-in makes its
    // objects owner-only; on macOS it cannot change the mode of an object someone
    // else made, and still uses it.
    bool isOpenToOthers() const noexcept { return (mode & 077) != 0; }
};

// [message thread] The plug-in's side: opens the channel's object, creating it
// (owner-only) if it is absent, sizes it where it has no usable size, sets its
// memory aside (Linux), maps it read-write and validates it (a wrong magic or
// version resets it). Refuses another user's object, anything that is not a
// shared-memory object, and (Linux) one with more than one name. Returns null on
// any failure; an object this call created is then removed again.
ChannelSegment* openChannelForPlugin (int channelNumber, MapResult* why = nullptr, ObjectIdentity* identity = nullptr) noexcept;

// [message thread] Opens whatever is under the channel's name without creating
// it, never blocking (a FIFO put there opens at once and is refused), and
// refuses anything that is not a shared-memory object. Returns the descriptor,
// which the caller closes, or -1 with `why`.
int openChannelObject (int channelNumber, bool writable, MapResult* why = nullptr,
                       ObjectFacts* facts = nullptr, ObjectIdentity* identity = nullptr) noexcept;

// The companion's side: maps an existing object without creating, sizing or
// resetting it. `writable` true is for taking part in the link: the object must
// then be this user's, (Linux) have no other name, and carry the plug-in's magic
// and version, so that nothing else is ever written to. `writable` false maps
// whatever usable object is there read-only, for inspection.
ChannelSegment* openExistingChannel (int channelNumber, bool writable, MapResult* why = nullptr,
                                     ObjectFacts* facts = nullptr) noexcept;

// Unmaps a segment returned by either of the above. Never touches its contents.
void unmapChannel (const ChannelSegment* segment) noexcept;

} // namespace TrymIPC
