#include "Loopback.h"

#include <algorithm>
#include <thread>

using namespace TrymIPC;

namespace HalvoLink
{
namespace
{
// How long, at least, the smallest count of frames in flight is watched before a
// surplus is believed (see serviceRoute).
constexpr auto shortestSurplusWindow = std::chrono::milliseconds (20);

// How long a push may go without a pull before the plug-in is taken to be
// waiting for its block (see learnFromWait). In real time it pulls within
// microseconds of its push, in the same callback.
constexpr auto waitingAfter = std::chrono::milliseconds (5);

// How long startRoutes waits for the end of a block: more than two periods of
// 1,024 frames at 44.1 kHz, the longest whose pulls the silence it fills in can
// answer (a longer block's pull finds too little, and no pull comes at all).
constexpr auto blockEndWait = std::chrono::milliseconds (50);

void pushSilence (StreamRing& ring, std::vector<float>& buffer, uint32_t frames)
{
    std::fill (buffer.begin(), buffer.begin() + frames, 0.0f);
    const float* s[1] = { buffer.data() };
    ringPush (ring, s, (int) frames, 0);
}
} // namespace

void Route::lookFrom (uint32_t sendWrite, uint32_t retRead, Clock::time_point now)
{
    lastSendWrite = seenWrite = sendWrite;
    seenRead = retRead;
    lastPass = now;
    pushPending = false;
    inProgress = 0;
}

void Route::restartWindow (Clock::time_point now)
{
    windowStart = now;
    windowLeast = UINT32_MAX;
    windowPasses = 0;
}

// The plug-in's block size, from how far its write index moves between two
// passes close together. Blocks come at audio rate, one per period: two of
// them, 2b frames, come a period (b frames' time) apart, less any jitter, so
// between two passes less than a quarter of `moved` frames' time apart (half
// a period, had it been two blocks) `moved` is one block. A loaded machine
// that runs this thread only every few milliseconds still learns a long
// period that way. Within 2 ms, as many short blocks as can come add up to
// less than the latency anyway. Forgotten after a few seconds, so that one
// burst does not count for good. 0 until a block has been seen.
uint32_t Route::largestBlock (uint32_t sendWrite, uint32_t rate, Clock::time_point now)
{
    const uint32_t moved = sendWrite - lastSendWrite;
    const auto quarterOfMoved = std::chrono::microseconds (rate > 0 ? (int64_t) moved * 250000 / rate : 0);
    if (now - lastPass <= std::max<Clock::duration> (std::chrono::milliseconds (2), quarterOfMoved) && moved <= RING_CAPACITY)
        blockNow = std::max (blockNow, moved);
    if (now - blockEpoch >= std::chrono::seconds (2))
    {
        blockBefore = blockNow;
        blockNow = 0;
        blockEpoch = now;
    }
    lastPass = now;
    lastSendWrite = sendWrite;
    return std::max (blockNow, blockBefore);
}

// A push that the estimate above missed (the stand-in was held up just then)
// is one the stand-in would not return in full: an offline render would wait
// for it, and the surplus rule would soon drop it. The sign is a push that no
// pull follows: a plug-in waiting for its block. What the write index moved
// by at that push is then the block: a waiting plug-in pushes nothing more.
// Not the frames in flight: in real time a pull that found too little is
// followed by no pull for a whole period too, and those frames would count a
// period and a half as one. The announced block size bounds the guess.
//
// Also notes what was pushed beyond what was pulled since the last look: a
// look between a push and its pull (or after a pull that found too little)
// counts that block in flight, and the plug-in may be about to take it back.
void Route::learnFromWait (uint32_t sendWrite, uint32_t retRead, uint32_t announced, Clock::time_point now)
{
    const uint32_t pushed = sendWrite - seenWrite, pulled = retRead - seenRead;
    inProgress = pushed > pulled ? pushed - pulled : 0;
    if (retRead != seenRead)
        pushPending = false;
    else if (sendWrite != seenWrite)
    {
        pushPending = true;
        pushedAt = now;
        pushedFrames = sendWrite - seenWrite;
    }
    else if (pushPending && now - pushedAt >= waitingAfter)
    {
        blockNow = std::max (blockNow, std::min ({ pushedFrames, std::max (announced, loopLatency), RING_CAPACITY }));
        pushPending = false;
    }
    seenWrite = sendWrite;
    seenRead = retRead;
}

//==============================================================================
// Whatever the plug-in sent while nobody listened is stale: the stand-in starts
// from now, so that the delay is exactly the latency from the first block on.
//
// Every return gets the latency's silence first. Filled the other way round (a
// pass counting the frames in flight, then pushing the silence), a block of the
// plug-in's between the two would find its return empty, play silence without
// consuming, and stay a block later than the count says until the surplus was
// trimmed; on that side alone, if the other side's return was filled before
// that block. Filled first, the returns hold frames for the plug-in's pulls
// from the start, at least for blocks up to the latency (a longer block's first
// pull finds too little whatever the stand-in does, and the surplus rule takes
// it from there).
//
// Then the send rings are emptied, all of them at one moment between two of the
// plug-in's blocks: just after a pull, when a block has pushed every side and
// the next one is a period away. Emptied at just any moment, a block could fall
// between the emptying of two sides and be dropped on one and kept on the
// other, which would then start a block earlier. A plug-in that pulls nothing
// within 50 ms is not playing, or plays blocks longer than the latency, whose
// pulls find too little: its sends are emptied then, again until all of them
// are empty at once (a block pushes every side, so a block that fell between
// two emptyings leaves one side holding it).
//
// What the plug-in pulled before its sends were emptied is counted as missing
// at the first pass and filled in as silence.
void startRoutes (std::vector<Route>& routes, std::vector<float>& buffer, const std::function<void (StartStep)>& between)
{
    auto step = [&between] (StartStep s)
    {
        if (between)
            between (s);
    };

    std::vector<uint32_t> readAtStart;
    for (auto& r : routes)
    {
        StreamRing& ret = r.dest->returnRing;
        const uint32_t held = ringFill (ret);
        if (! isLostStream (held) && held < loopLatency)
            pushSilence (ret, buffer, loopLatency - held);
        readAtStart.push_back (ret.readIndex.load (std::memory_order_acquire));
        step (StartStep::returnFilled);
    }

    auto pulledSinceStart = [&]
    {
        for (size_t i = 0; i < routes.size(); ++i)
            if (routes[i].dest->returnRing.readIndex.load (std::memory_order_acquire) != readAtStart[i])
                return true;
        return false;
    };
    const auto giveUp = Clock::now() + blockEndWait;
    for (;;)
    {
        step (StartStep::awaitingBlockEnd);
        if (pulledSinceStart() || Clock::now() >= giveUp)
            break;
        std::this_thread::sleep_for (std::chrono::microseconds (50));
    }

    for (int attempt = 0; attempt < 10; ++attempt)
    {
        for (auto& r : routes)
        {
            ringFlushConsumer (r.source->sendRing);
            step (StartStep::sendEmptied);
        }
        if (std::all_of (routes.begin(), routes.end(), [] (const Route& r) { return ringFill (r.source->sendRing) == 0; }))
            break;
    }
    step (StartStep::sendsEmptied);

    // Looked at from where the emptying left the send rings: a push since then
    // is the first the stand-in sees.
    const auto now = Clock::now();
    for (auto& r : routes)
    {
        r.restartWindow (now);
        r.blockEpoch = now;
        r.lookFrom (r.source->sendRing.readIndex.load (std::memory_order_relaxed),
                    r.dest->returnRing.readIndex.load (std::memory_order_acquire), now);
    }
}

//==============================================================================
// [loopback thread] Moves whatever the plug-in has sent, keeping the frames in
// flight (sent but not consumed, plus returned but not pulled) at 1,024: the
// plug-in pushes a block and then pulls one of the same length, so that count,
// taken between two of its blocks, is exactly the delay from its input to its
// output.
//
// Reading the count: the return's read index is loaded before the send's write
// index, so a block the plug-in is in the middle of (pushed, not yet pulled) can
// only make the count look larger, never smaller.
//
// Too few (a preparation flushed both rings, the plug-in pulled from a return
// before the stand-in emptied its sends at the start, or nothing is sent on the
// channel whose return it plays): the count is certain to be short, so the gap
// is filled with silence at once; unless this look fell between a push and its
// pull, when the next pass fills it (see learnFromWait).
//
// Too many (one side stalled: the plug-in's pulls found the return ring empty and
// gave silence, while its pushes went on): the delay has grown by every block it
// missed, and stays so unless frames are dropped. Frames already in the return
// ring are the plug-in's to read; only its consumer may move readIndex, and taking
// them back by lowering writeIndex would race its reads just as a producer's flush
// does. So the stand-in drops the oldest frames it still holds: those waiting in
// the send ring, consumed and not returned, which costs the output a jump forward
// by the surplus and nothing else. To keep the surplus there, the return ring is
// filled to no more than the frames in flight should be. A single reading can
// include the block in progress, so the surplus believed is the smallest count
// over a window of two of the host's periods, and never less than 20 ms (the
// plug-in spends microseconds between its push and its pull), less the frames to
// keep. Any surplus then goes in one window, and what is left is exactly 1,024;
// should a reading ever overstate it, the count drops below 1,024 and is filled
// with silence.
//
// Blocks longer than 1,024 frames cannot be returned with less than one block in
// flight: the plug-in pulls right after it pushes. For those the count kept (not
// the one filled to) is the block length, so that trimming never starves a pull.
//
// A lost stream (see isLostStream) on either ring: the send ring is re-synchronised
// by the link's own rule for consumers; in the return ring, where the stand-in is
// the producer and cannot repair the plug-in's index, it gives up what it had
// returned (writeIndex := readIndex), which is consistent again whatever the
// plug-in does; the next pass fills in the delay anew.
void serviceRoute (Route& r, float gain, std::vector<float>& buffer, Clock::time_point now)
{
    StreamRing& send = r.source->sendRing;
    StreamRing& ret = r.dest->returnRing;

    const uint32_t retRead = ret.readIndex.load (std::memory_order_acquire);
    const uint32_t sendWrite = send.writeIndex.load (std::memory_order_acquire);
    const uint32_t sendWaiting = sendWrite - send.readIndex.load (std::memory_order_relaxed);
    const uint32_t returned = ret.writeIndex.load (std::memory_order_relaxed) - retRead;

    if (isLostStream (sendWaiting) || isLostStream (returned))
    {
        if (isLostStream (sendWaiting))
            ringSkipLostStream (send, sendWrite);
        if (isLostStream (returned))
            ringFlushProducer (ret);
        r.dropOwed = 0;
        r.restartWindow (now);
        // From the indexes this pass read: a push since then is the first seen.
        r.lookFrom (sendWrite, retRead, now);
        r.adjusted.note (now);
        ++r.adjusted.lostStreams;
        return;
    }

    const uint32_t inFlight = sendWaiting + returned;
    const uint32_t announced = (uint32_t) std::max (0, (int) r.source->blockSize.load (std::memory_order_relaxed));
    const uint32_t rate = r.source->sampleRate.load (std::memory_order_relaxed);
    r.learnFromWait (sendWrite, retRead, announced, now);
    const uint32_t learned = r.largestBlock (sendWrite, rate, now);
    const uint32_t keep = std::max (loopLatency, learned);

    // A look between a push and its pull counts the block the plug-in is about
    // to take back. Where the count without that block is short, this pass does
    // nothing: a fill now would be a block too small, and frames moved now would
    // play before the silence that the next pass fills in.
    if (r.inProgress > 0 && inFlight - std::min (inFlight, r.inProgress) < loopLatency)
        return;

    // The surplus is believed only after the least count has been watched over
    // two of the host's periods at least: over less, a count taken between two
    // blocks of a long period can be all that was seen, and a period's worth
    // would go. Until a period is learned, the announced block size stands in for
    // it, where it can be a period at all (some hosts announce their largest
    // buffer, 65,536 frames, whatever their period).
    const uint32_t period = learned > 0 ? keep : std::max ({ keep, announced <= longestPeriod ? announced : 0u });
    const auto surplusWindow = std::max<Clock::duration> (
        shortestSurplusWindow, std::chrono::microseconds ((int64_t) period * 2000000 / (rate > 0 ? rate : 44100)));

    if (inFlight < loopLatency)
    {
        const uint32_t missing = loopLatency - inFlight;
        pushSilence (ret, buffer, missing);
        r.dropOwed = 0;
        r.restartWindow (now);
        r.adjusted.note (now);
        ++r.adjusted.fills;
        r.adjusted.filledFrames += missing;
    }
    else if (r.dropOwed == 0)
    {
        r.windowLeast = std::min (r.windowLeast, inFlight);
        ++r.windowPasses;
        if (now - r.windowStart >= surplusWindow && r.windowPasses >= 4)
        {
            r.dropOwed = r.windowLeast > keep ? r.windowLeast - keep : 0;
            r.restartWindow (now);
            if (r.dropOwed > 0)
            {
                r.adjusted.note (now);
                ++r.adjusted.drops;
            }
        }
    }

    if (r.dropOwed > 0)
    {
        const uint32_t n = std::min ({ r.dropOwed, ringFill (send), (uint32_t) buffer.size() });
        if (n > 0 && ringPull (send, buffer.data(), (int) n))
        {
            r.dropOwed -= n;
            r.adjusted.note (now);
            r.adjusted.droppedFrames += n;
        }
        if (r.dropOwed == 0)
            r.restartWindow (now);
    }

    for (;;)
    {
        const uint32_t waiting = ringFill (send);
        const uint32_t held = ringFill (ret);
        if (isLostStream (waiting) || held >= keep)
            return;
        const uint32_t n = std::min ({ waiting, keep - held, (uint32_t) buffer.size() });
        if (n == 0 || ! ringPull (send, buffer.data(), (int) n))
            return;
        if (gain != 1.0f)
            for (uint32_t i = 0; i < n; ++i)
                buffer[i] *= gain;
        // The host may send NaN or infinity (and a gain can overflow a finite
        // sample): nothing non-finite is returned, as the companion must not.
        zeroNonFinite (buffer.data(), n);
        const float* s[1] = { buffer.data() };
        ringPush (ret, s, (int) n, 0);
    }
}

} // namespace HalvoLink
