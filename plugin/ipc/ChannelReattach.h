#pragma once

// Finding out that the object under a channel's name is no longer the one a
// connection maps. A companion that restarts removes its objects and makes them
// anew; a mapping of the old object still works, but nobody reads or writes it
// any more, so the connection must map the name again.
//
// Linux says which object a descriptor is (device and inode), and that decides.
// macOS does not (its fstat leaves both 0), so there the two objects are told
// apart by what they hold: every ring index only ever moves forward (see
// showsAnotherObject), so the same memory, looked at through the name between two
// looks through our own mapping, cannot show an index outside the range our
// mapping showed; and the plug-in-active word that our mapping shows set cannot
// read 0 through the name (only a plug-in writes it). Either shows another
// object. Once the track has played a block, our mapping's word is set and the
// new object's is not (a send role's index moves too), so a replaced object is
// found at the second look after its companion made it, for roles that send and
// roles that only return alike. The same rule runs on Linux wherever the identity
// is unknown, which is how the tests run it, under a layer that gives Linux
// macOS's rules.

#include "ChannelLink.h"

namespace TrymIPC
{

// The four ring indexes of a segment, and its plug-in-active word.
struct RingIndexes
{
    uint32_t sendWrite = 0, sendRead = 0, returnWrite = 0, returnRead = 0;
    uint32_t pluginActive = 0;
};

// Each word loaded once, in a fixed order, with acquire.
RingIndexes loadIndexes (const ChannelSegment& segment) noexcept;

// True when `named` cannot be the memory that `before` and `after` were loaded
// from, `before` having been loaded before `named` and `after` after it.
//
// An index's value can only be passed over in one direction: the producer's
// write index and the consumer's read index grow with every block, and a flush or
// a skip of a lost stream moves a consumer's index forward to the producer's. The
// one exception is a producer's flush, which moves its write index back to the
// read index: the plug-in's own at the start of an offline render, or a
// companion's after a lost stream. Likewise another instance on the same channel
// writes 0 into the plug-in-active word when it lets go, just before our audio
// thread sets it again. One of these landing between the loads makes the same
// object look like another, which is why ObjectWatch wants two looks in a row.
bool showsAnotherObject (const RingIndexes& before, const RingIndexes& named, const RingIndexes& after) noexcept;

enum class NameCheck
{
    current,        // the name holds the object mapped, as far as can be seen
    replaced,       // the name is gone, holds another object (by identity), or
                    // holds something that is not a usable shared-memory object
    looksReplaced   // the object under the name shows other ring indexes or no
                    // plug-in where ours shows one, or has not been sized
};

// [message thread] One look at the object now under the channel's name, against
// `mapping` and the `identity` openChannelForPlugin returned for it. `current`
// where the name cannot be looked at for any other reason, so that a passing
// error never tears down a working connection.
NameCheck checkObjectUnderName (int channelNumber, const ChannelSegment& mapping, const ObjectIdentity& identity) noexcept;

// [message thread] Whether a connection keeps its mapping, from one look per
// call: what the system says decides at once; an object that looks replaced is
// given up when two looks in a row say so, so that a flush caught between two
// loads never costs a live connection its return ring's frames, and a companion
// caught between making its object and sizing it (macOS) is given the time to.
class ObjectWatch
{
public:
    bool isStillCurrent (int channelNumber, const ChannelSegment& mapping, const ObjectIdentity& identity) noexcept;

    // A new mapping starts with no suspicion.
    void reset() noexcept { looksReplacedLastTime = false; }

private:
    bool looksReplacedLastTime = false;
};

} // namespace TrymIPC
