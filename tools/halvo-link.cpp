// halvo-link: a stand-in for the companion application, speaking the channel
// link from the other side. `status` shows what every channel object holds;
// `loopback` sends each channel's audio straight back, delayed by exactly the
// 1,024 samples the plug-in reports, for checking a setup without TRYM LIVE.

#include "ipc/ChannelClaims.h"
#include "ipc/ChannelLink.h"
#include "ipc/ShmRules.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace TrymIPC;

namespace
{
constexpr uint32_t loopLatency = 1024;

std::atomic<bool> stopRequested { false };
void requestStop (int) { stopRequested.store (true); }

int usage (const char* why = nullptr)
{
    if (why != nullptr)
        std::fprintf (stderr, "error: %s\n", why);
    std::fprintf (stderr,
        "usage: halvo-link status\n"
        "       halvo-link loopback [--gain G] [--seconds S] FROM[:TO] ...\n"
        "\n"
        "  status     one line per existing channel object /TrymLive_Ch01 .. /TrymLive_Ch64,\n"
        "             with whether a plug-in instance has claimed its send and its return\n"
        "  loopback   plays the companion: consumes the send ring of channel FROM and\n"
        "             produces into the return ring of channel TO (FROM when omitted),\n"
        "             scaled by G, delayed by 1024 samples; keeps the heartbeat alive.\n"
        "             After a stall on either side it drops the oldest frames it still\n"
        "             holds until the delay is 1024 again (one block, for blocks longer\n"
        "             than that). NaN and infinity come back as 0. Works only on this\n"
        "             user's channel objects that the plug-in has set up.\n"
        "             Runs until interrupted, or for S seconds.\n");
    return 2;
}

bool parseChannel (const std::string& text, int& channel)
{
    char* end = nullptr;
    const long v = std::strtol (text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < FIRST_CHANNEL || v > LAST_CHANNEL)
        return false;
    channel = (int) v;
    return true;
}

const char* claimText (ClaimState state)
{
    switch (state)
    {
        case ClaimState::held: return "claimed";
        case ClaimState::free: return "free";
        case ClaimState::unknown: break;
    }
    // No private place for claims: nothing keeps two tracks off one role.
    return "unreservable";
}

int status()
{
    int found = 0;
    for (int ch = FIRST_CHANNEL; ch <= LAST_CHANNEL; ++ch)
    {
        MapResult why {};
        ObjectFacts facts;
        const ChannelSegment* s = openExistingChannel (ch, false, &why, &facts);
        if (s == nullptr)
        {
            if (why != MapResult::missing)
                std::printf ("ch %02d  unusable: %s\n", ch, describe (why));
            found += why != MapResult::missing;
            continue;
        }
        ++found;

        const ClaimState sendClaim = probeClaim (ch, ChannelRole::send);
        const ClaimState returnClaim = probeClaim (ch, ChannelRole::ret);
        // A sandboxed host on macOS keeps its claims in its own container, where
        // nobody else can see them: a channel that a plug-in has been processing
        // on with neither role visibly claimed is not known to be free there. On
        // Linux the claims sit beside the channel objects, so whoever sees the
        // one sees the others, and the word only means a host that quit without
        // letting go.
        const bool claimsUnseen = shm::macRules && s->pluginActive.load() != 0
                               && sendClaim == ClaimState::free && returnClaim == ClaimState::free;

        std::printf ("ch %02d  %-7s  rate %6u  block %5d  active %u  heartbeat %u  send waiting %6u  return waiting %6u"
                     "  send %s  return %s",
                     ch, isSegmentValid (*s) ? "valid" : "invalid",
                     s->sampleRate.load(), s->blockSize.load(), s->pluginActive.load(), s->heartbeat.load(),
                     ringFill (s->sendRing), ringFill (s->returnRing),
                     claimsUnseen ? "not visible" : claimText (sendClaim),
                     claimsUnseen ? "not visible" : claimText (returnClaim));
        if (claimsUnseen)
            std::printf ("  (a plug-in has been at work here but no claim can be seen: its host may be sandboxed,"
                         " or may have quit without letting go)");
        if (sendClaim == ClaimState::unknown || returnClaim == ClaimState::unknown)
            std::printf ("  (no private place for claims: another user holds the claim directory's name and"
                         " there is no private runtime directory, so nothing keeps two tracks off one channel)");
        if (facts.isOpenToOthers())
            std::printf ("  open to other users (mode %04o)", (unsigned) facts.mode);
        std::printf ("\n");
        unmapChannel (s);
    }
    if (found == 0)
        std::printf ("no channel objects: load the plug-in first\n");
    return 0;
}

using Clock = std::chrono::steady_clock;

// How long, at least, the smallest count of frames in flight is watched before a
// surplus is believed (see serviceRoute).
constexpr auto shortestSurplusWindow = std::chrono::milliseconds (20);

// The longest host period the stand-in expects.
constexpr uint32_t longestPeriod = 8192;

// A pass that comes this long after the one before was a late wake-up: the loop
// asks for 200 µs.
constexpr auto lateAfter = std::chrono::milliseconds (10);

// How long a push may go without a pull before the plug-in is taken to be
// waiting for its block (see learnFromWait). In real time it pulls within
// microseconds of its push, in the same callback.
constexpr auto waitingAfter = std::chrono::milliseconds (5);

struct Route
{
    int from = 0, to = 0;
    ChannelSegment* source = nullptr;
    ChannelSegment* dest = nullptr;

    // All below: the loopback thread's own bookkeeping for serviceRoute.
    Clock::time_point windowStart {};
    uint32_t windowLeast = UINT32_MAX;  // smallest count in flight seen since windowStart
    int windowPasses = 0;
    uint32_t dropOwed = 0;              // surplus frames still to drop from the send ring

    Clock::time_point lastPass {};      // the previous pass, for the block-size estimate
    uint32_t lastSendWrite = 0;
    uint32_t blockNow = 0, blockBefore = 0; // largest push seen, this and the previous epoch
    Clock::time_point blockEpoch {};
    uint32_t seenWrite = 0, seenRead = 0; // the send's write and the return's read index, as last seen
    Clock::time_point pushedAt {};         // when the write index last moved with no pull since
    uint32_t pushedFrames = 0;             // by how much it moved then
    bool pushPending = false;

    // Where the indexes stand when the stand-in starts looking, or looks again
    // after a lost stream: what moved before then was not one push, so neither
    // estimate below may take it for one. (A plug-in that played for a second
    // with nobody listening has a write index a second ahead of 0.)
    void lookFrom (uint32_t sendWrite, uint32_t retRead, Clock::time_point now)
    {
        lastSendWrite = seenWrite = sendWrite;
        seenRead = retRead;
        lastPass = now;
        pushPending = false;
    }

    void restartWindow (Clock::time_point now)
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
    uint32_t largestBlock (uint32_t sendWrite, uint32_t rate, Clock::time_point now)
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
    void learnFromWait (uint32_t sendWrite, uint32_t retRead, uint32_t announced, Clock::time_point now)
    {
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
};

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
// Too few (a preparation flushed both rings, or the stand-in has just started):
// the count is certain to be short, so the gap is filled with silence at once.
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
// keep. Any surplus then goes in one window, and
// what is left is exactly 1,024; should a reading ever overstate it, the count
// drops below 1,024 and is filled with silence at once.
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
// What the stand-in did to the delay, said as it happens, for whoever looks
// into a dropout: the time since it started, the route, and the frames.
enum class Adjustment { filled, dropped };

void sayAdjusted (const Route& r, Adjustment what, uint32_t frames, Clock::time_point now, Clock::time_point start)
{
    const bool filled = what == Adjustment::filled;
    std::printf ("loopback: %.3f s: channel %d -> %d: %s %u %s\n", std::chrono::duration<double> (now - start).count(),
                 r.from, r.to, filled ? "filled in" : "dropping the", frames,
                 filled ? "frames of silence (too few in flight)" : "oldest frames (too many in flight)");
    std::fflush (stdout);
}

void serviceRoute (Route& r, float gain, std::vector<float>& buffer, Clock::time_point now, Clock::time_point start)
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
        r.lookFrom (send.writeIndex.load (std::memory_order_acquire), ret.readIndex.load (std::memory_order_acquire), now);
        return;
    }

    const uint32_t inFlight = sendWaiting + returned;
    const uint32_t announced = (uint32_t) std::max (0, (int) r.source->blockSize.load (std::memory_order_relaxed));
    const uint32_t rate = r.source->sampleRate.load (std::memory_order_relaxed);
    r.learnFromWait (sendWrite, retRead, announced, now);
    const uint32_t learned = r.largestBlock (sendWrite, rate, now);
    const uint32_t keep = std::max (loopLatency, learned);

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
        std::fill (buffer.begin(), buffer.begin() + missing, 0.0f);
        const float* s[1] = { buffer.data() };
        ringPush (ret, s, (int) missing, 0);
        r.dropOwed = 0;
        r.restartWindow (now);
        sayAdjusted (r, Adjustment::filled, missing, now, start);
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
                sayAdjusted (r, Adjustment::dropped, r.dropOwed, now, start);
        }
    }

    if (r.dropOwed > 0)
    {
        const uint32_t n = std::min ({ r.dropOwed, ringFill (send), (uint32_t) buffer.size() });
        if (n > 0 && ringPull (send, buffer.data(), (int) n))
            r.dropOwed -= n;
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

int loopback (int argc, char** argv)
{
    float gain = 1.0f;
    double seconds = 0.0;
    std::vector<Route> routes;

    for (int i = 0; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if ((arg == "--gain" || arg == "--seconds") && i + 1 < argc)
        {
            char* end = nullptr;
            const double v = std::strtod (argv[++i], &end);
            if (*end != '\0' || ! (v >= 0.0) || v > 1.0e6)
                return usage (("bad value for " + arg + ": " + argv[i]).c_str());
            (arg == "--gain" ? (void) (gain = (float) v) : (void) (seconds = v));
            continue;
        }
        const auto colon = arg.find (':');
        Route r;
        if (! parseChannel (arg.substr (0, colon), r.from)
            || ! parseChannel (colon == std::string::npos ? arg : arg.substr (colon + 1), r.to))
            return usage (("not a channel (1 to 64) or route: " + arg).c_str());
        for (const auto& other : routes)
            if (other.to == r.to)
                return usage (("two routes return into channel " + std::to_string (r.to)).c_str());
        routes.push_back (r);
    }
    if (routes.empty())
        return usage ("loopback needs at least one channel");

    std::vector<float> buffer (RING_CAPACITY);
    auto unmapAll = [&]
    {
        for (auto& r : routes)
        {
            unmapChannel (r.source);
            unmapChannel (r.dest);
        }
    };

    for (auto& r : routes)
    {
        MapResult why {};
        r.source = openExistingChannel (r.from, true, &why);
        if (r.source != nullptr)
            r.dest = openExistingChannel (r.to, true, &why);
        if (r.dest == nullptr)
        {
            std::fprintf (stderr, "error: channel %d: %s\n", r.source == nullptr ? r.from : r.to, describe (why));
            unmapAll();
            return 1;
        }
    }

    // Whatever the plug-in sent while nobody listened is stale: start from now, so
    // that the delay is exactly 1,024 samples from the first block on. Every
    // return gets its silence before any send ring is emptied. Filled the other
    // way round, a pass would count the frames in flight and then push the
    // silence, and a block of the plug-in's between the two would find its
    // return empty: it plays silence without consuming and is a block later than
    // the count says until the surplus is trimmed, on that side alone if the
    // other side's return was filled before that block. Filled first, the
    // returns hold frames for every pull from the start, and the count only ever
    // tops up what the plug-in pulled before its sends were emptied.
    for (auto& r : routes)
    {
        const uint32_t held = ringFill (r.dest->returnRing);
        if (! isLostStream (held) && held < loopLatency)
        {
            std::fill (buffer.begin(), buffer.begin() + (loopLatency - held), 0.0f);
            const float* s[1] = { buffer.data() };
            ringPush (r.dest->returnRing, s, (int) (loopLatency - held), 0);
        }
    }
    // The send rings are emptied together: a block of the plug-in's between two
    // flushes would be kept on one side and dropped on the other, and that side
    // would start a block later than the first. Each block pushes every side, so
    // when all of them are empty at once, no block fell between (a few tries at
    // most: a block lasts microseconds, and periods are a millisecond or more).
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        for (auto& r : routes)
            ringFlushConsumer (r.source->sendRing);
        if (std::all_of (routes.begin(), routes.end(), [] (const Route& r) { return ringFill (r.source->sendRing) == 0; }))
            break;
    }

    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);

    for (auto& r : routes)
        std::printf ("loopback: channel %d -> channel %d, gain %g, delay %u samples\n", r.from, r.to, (double) gain, loopLatency);
    std::fflush (stdout);

    const auto start = Clock::now();
    auto lastBeat = start - std::chrono::seconds (1);
    // Passes that came much later than asked (the machine did not run this thread
    // in time): a capture judged against the stand-in needs to know of them, so as
    // to tell a busy machine from a fault.
    auto lastPass = start;
    long lateWakeUps = 0;
    Clock::duration longestGap {};
    for (auto& r : routes)
    {
        r.restartWindow (start);
        r.lookFrom (r.source->sendRing.writeIndex.load (std::memory_order_acquire),
                    r.dest->returnRing.readIndex.load (std::memory_order_acquire), start);
        r.blockEpoch = start;
    }

    while (! stopRequested.load())
    {
        const auto now = Clock::now();
        const auto gap = now - lastPass;
        lastPass = now;
        if (gap > lateAfter)
            ++lateWakeUps;
        longestGap = std::max (longestGap, gap);
        if (seconds > 0.0 && now - start >= std::chrono::duration<double> (seconds))
            break;
        if (now - lastBeat >= std::chrono::milliseconds (10))
        {
            for (auto& r : routes)
                r.source->heartbeat.store (1, std::memory_order_relaxed);
            lastBeat = now;
        }
        for (auto& r : routes)
            serviceRoute (r, gain, buffer, now, start);
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    unmapAll();
    std::printf ("loopback: stopped; %ld late wake-ups (passes more than %lld ms apart), longest gap %.1f ms\n", lateWakeUps,
                 (long long) std::chrono::duration_cast<std::chrono::milliseconds> (lateAfter).count(),
                 std::chrono::duration<double, std::milli> (longestGap).count());
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "status")
        return argc == 2 ? status() : usage ("status takes no arguments");
    if (command == "loopback")
        return loopback (argc - 2, argv + 2);
    if (command == "-h" || command == "--help")
        return usage(), 0;
    return usage (("unknown command: " + command).c_str());
}
