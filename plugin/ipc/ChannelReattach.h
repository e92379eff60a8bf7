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
// replaced object is found as soon as the companion has made it. The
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
// read index: the plug-in's own at the start of an offline render, or a
// companion's after a lost stream. One landing between the loads makes the same
// object look like another, which is why ObjectWatch wants two looks in a row.
bool showsAnotherObject (const RingIndexes& before, const RingIndexes& named, const RingIndexes& after) noexcept;

enum class NameCheck
{
    current,        // the name holds the object mapped, as far as can be seen
    replaced,       // the name is gone, holds another object (by identity), or
                    // holds something that is not a usable shared-memory object
    indexesDiffer   // the object under the name shows other ring indexes
};

// [message thread] One look at the object now under the channel's name, against
// `mapping` and the `identity` openChannelForPlugin returned for it. `current`
// where the name cannot be looked at for any other reason, so that a passing
// error never tears down a working connection, and for an object that its maker
// has not sized yet (macOS), which is looked at again next time.
NameCheck checkObjectUnderName (int channelNumber, const ChannelSegment& mapping, const ObjectIdentity& identity) noexcept;

// [message thread] Whether a connection keeps its mapping, from one look per
// call: what the system says decides at once; indexes that differ decide when
// two looks in a row show them, so that a flush caught between two loads never
// costs a live connection its return ring's frames. While audio plays, a
// replaced object is found at the second look after its companion made it.
class ObjectWatch
{
public:
    bool isStillCurrent (int channelNumber, const ChannelSegment& mapping, const ObjectIdentity& identity) noexcept;

    // A new mapping starts with no suspicion.
    void reset() noexcept { indexesDifferedLastTime = false; }

private:
    bool indexesDifferedLastTime = false;
};

} // namespace TrymIPC
