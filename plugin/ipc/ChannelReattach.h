#pragma once

// Finding out that the object under a channel's name is no longer the one a
// connection maps. A companion that restarts removes its objects and makes them
// anew; a mapping of the old object still works, but nobody reads or writes it
// any more, so the connection must map the name again.
//
// Linux says which object a descriptor is (device and inode), and that decides.
// macOS does not (its fstat leaves both 0), so there the two objects are told
// apart by what moves in them: every ring index only ever moves forward (see
// showsAnotherObject), so the same memory, looked at through the name between two
// looks through our own mapping, cannot show an index outside the range our
// mapping showed. Any index outside it shows another object. While audio plays,
// our own index moves every block and the new object's copy of it does not, so a
// replaced object is found at the first check after the companion made it. The
// same rule runs on Linux wherever the identity is unknown, which is how the
// tests run it, under a layer that gives Linux macOS's rules.

#include "ChannelLink.h"

namespace TrymIPC
{

// The four ring indexes of a segment.
struct RingIndexes
{
    uint32_t sendWrite = 0, sendRead = 0, returnWrite = 0, returnRead = 0;
};

// Each index loaded once, in a fixed order, with acquire.
RingIndexes loadIndexes (const ChannelSegment& segment) noexcept;

// True when `named` cannot be the memory that `before` and `after` were loaded
// from, `before` having been loaded before `named` and `after` after it.
//
// An index's value can only be passed over in one direction: the producer's
// write index and the consumer's read index grow with every block, and a flush or
// a skip of a lost stream moves a consumer's index forward to the producer's. The
// one exception is a producer's flush, which moves its write index back to the
// read index; the plug-in flushes its send rings only in preparation, which never
// runs beside this check, and a companion that flushes a return ring just then
// costs one needless reconnection, nothing more.
bool showsAnotherObject (const RingIndexes& before, const RingIndexes& named, const RingIndexes& after) noexcept;

// [message thread] Whether the object now under the channel's name is still the
// one that `mapping` maps; `identity` is what openChannelForPlugin returned for
// it. False once the name has been removed, or holds another object (or
// something that is not a shared-memory object at all). True where the name
// cannot be looked at for any other reason, so that a passing error never tears
// down a working connection, and for an object that its maker has not sized yet
// (macOS: it is looked at again at the next check).
bool isCurrentObject (int channelNumber, const ChannelSegment& mapping, const ObjectIdentity& identity) noexcept;

} // namespace TrymIPC
