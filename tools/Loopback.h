// The stand-in's loopback: what `halvo-link loopback` does with each route from
// a channel's send ring to a channel's return ring, apart from the command line
// and the printing. Only the loopback thread calls into it.

#pragma once

#include "ipc/ChannelLink.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace HalvoLink
{
using Clock = std::chrono::steady_clock;

// Frames in flight from the plug-in's input to its output: the latency it reports.
constexpr uint32_t loopLatency = 1024;

// The longest host period the stand-in expects.
constexpr uint32_t longestPeriod = 8192;

// What the stand-in did to a route's delay since it was last said.
struct Adjustments
{
    Clock::time_point firstAt {}; // the first of them
    bool seen = false;
    uint32_t fills = 0;          // passes that filled in silence: too few in flight
    uint64_t filledFrames = 0;
    uint32_t drops = 0;          // surpluses believed: too many in flight
    uint64_t droppedFrames = 0;  // and the frames dropped for them
    uint32_t lostStreams = 0;    // rings found in a lost state and started afresh

    bool any() const { return seen; }
    void note (Clock::time_point now)
    {
        if (! seen)
            firstAt = now;
        seen = true;
    }
};

struct Route
{
    int from = 0, to = 0;
    TrymIPC::ChannelSegment* source = nullptr;
    TrymIPC::ChannelSegment* dest = nullptr;

    // What was done to the delay, for the caller to say and reset.
    Adjustments adjusted;

    // All below: the loopback thread's own bookkeeping for serviceRoute.
    Clock::time_point windowStart {};
    uint32_t windowLeast = UINT32_MAX;  // smallest count in flight seen since windowStart
    int windowPasses = 0;
    uint32_t dropOwed = 0;              // surplus frames still to drop from the send ring

    Clock::time_point lastPass {};      // the previous pass, for the block-size estimate
    uint32_t lastSendWrite = 0;
    uint32_t blockNow = 0, blockBefore = 0; // largest push seen, this and the previous epoch
    Clock::time_point blockEpoch {};
    uint32_t seenWrite = 0, seenRead = 0;   // the send's write and the return's read index, as last seen
    Clock::time_point pushedAt {};          // when the write index last moved with no pull since
    uint32_t pushedFrames = 0;              // by how much it moved then
    bool pushPending = false;
    uint32_t inProgress = 0;                // pushed beyond pulled since the look before this one

    // Where the indexes stand when the stand-in starts looking, or looks again
    // after a lost stream: what moved before then was not one push, so neither
    // estimate below may take it for one. (A plug-in that played for a second
    // with nobody listening has a write index a second ahead of 0.)
    void lookFrom (uint32_t sendWrite, uint32_t retRead, Clock::time_point now);

    void restartWindow (Clock::time_point now);

    // The plug-in's block size as far as seen, 0 until a block has been seen.
    uint32_t largestBlock (uint32_t sendWrite, uint32_t rate, Clock::time_point now);

    // Learns a block from a push that no pull followed, and notes what this look
    // may have caught in the middle of a block.
    void learnFromWait (uint32_t sendWrite, uint32_t retRead, uint32_t announced, Clock::time_point now);
};

// The moments in startRoutes at which a plug-in's block can fall, for tests to
// put one there.
enum class StartStep { returnFilled, awaitingBlockEnd, sendEmptied, sendsEmptied };

// [loopback thread] Takes over the routes from a plug-in that has been playing
// with nobody listening: each return gets the latency's silence, and what waits
// in the send rings is dropped, at a moment between two of the plug-in's blocks.
// `between` runs at each step (tests only).
void startRoutes (std::vector<Route>& routes, std::vector<float>& buffer,
                  const std::function<void (StartStep)>& between = {});

// [loopback thread] One pass over a route: returns what the plug-in sent, keeping
// exactly the latency (or one block, when blocks are longer) in flight.
void serviceRoute (Route& r, float gain, std::vector<float>& buffer, Clock::time_point now);
} // namespace HalvoLink
