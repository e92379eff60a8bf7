// The stand-in's start, driven step by step in one thread: a plug-in's block put
// exactly where a real one can fall while the stand-in takes over, and the
// stand-in's passes exactly where its thread can run. Each moment here is a few
// microseconds wide in a real run; a block that falls into it used to leave one
// side of a stereo track a block later than the other, or a block out of place,
// or a block pushed just after the start unreturned to a render waiting for it.

#include "Loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace TrymIPC;
using namespace HalvoLink;

namespace
{
// Input frame t carries t + 1: never 0, which is what a pull that found nothing plays.
float inputFrame (int64_t t) { return (float) (t + 1); }

// One side of the plug-in: pushes into its send ring and pulls from its return.
struct Side
{
    std::unique_ptr<ChannelSegment> segment { new ChannelSegment() };
    PushCursor cursor;
    std::vector<float> out;

    explicit Side (int block)
    {
        segment->sampleRate.store (48000);
        segment->blockSize.store (block);
    }

    void push (int64_t t, int n)
    {
        std::vector<float> in ((size_t) n);
        for (int i = 0; i < n; ++i)
            in[(size_t) i] = inputFrame (t + i);
        ringPush (segment->sendRing, cursor, in.data(), n);
    }

    void pull (int n)
    {
        std::vector<float> back ((size_t) n, 0.0f);
        if (! ringPull (segment->returnRing, back.data(), n))
            std::fill (back.begin(), back.end(), 0.0f);
        out.insert (out.end(), back.begin(), back.end());
    }

    int64_t firstSound() const
    {
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] != 0.0f)
                return (int64_t) i;
        return -1;
    }

    // Frames that are not silent and not the input exactly `delay` earlier.
    int64_t misplaced (int64_t delay) const
    {
        int64_t n = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] != 0.0f && ((int64_t) i < delay || out[i] != inputFrame ((int64_t) i - delay)))
                ++n;
        return n;
    }
};

// A stereo track returning through two channels, each looped back to itself.
struct SplitTrack
{
    int block;
    Side left, right;
    int64_t t = 0;
    std::vector<Route> routes;
    std::vector<float> buffer = std::vector<float> (RING_CAPACITY);
    Clock::time_point now {};

    explicit SplitTrack (int n) : block (n), left (n), right (n)
    {
        routes.resize (2);
        routes[0].from = routes[0].to = 1;
        routes[0].source = routes[0].dest = left.segment.get();
        routes[1].from = routes[1].to = 2;
        routes[1].source = routes[1].dest = right.segment.get();
    }

    void push() { left.push (t, block); right.push (t, block); }
    void pull() { left.pull (block); right.pull (block); t += block; }
    void playBlock() { push(); pull(); }

    // One pass of the stand-in, 200 µs after the one before, as its loop asks.
    void pass()
    {
        now += std::chrono::microseconds (200);
        for (auto& r : routes)
            serviceRoute (r, 1.0f, buffer, now);
    }

    // The stand-in's passes over a block's time.
    void passesForABlock()
    {
        for (int64_t us = 0; us < (int64_t) block * 1000000 / 48000; us += 200)
            pass();
    }
};

enum class Moment { none, betweenTheTwoReturnsFilled, whileAwaitingTheEndOfABlock, betweenTheTwoSendsEmptied,
                    firstPassMidBlock };

struct StartCase
{
    const char* label;
    Moment blockAt;
};

const StartCase startCases[] = {
    { "no block while the stand-in starts", Moment::none },
    { "a block between filling the left return and the right one", Moment::betweenTheTwoReturnsFilled },
    { "a block while the stand-in waits for the end of one", Moment::whileAwaitingTheEndOfABlock },
    { "a block between emptying the left send and the right one", Moment::betweenTheTwoSendsEmptied },
    { "a block before the sends are emptied, then the first pass between a push and its pull",
      Moment::firstPassMidBlock },
};
} // namespace

// Both sides carry the same input, so together they play the same frames. Up to
// the latency, every frame that is not silent is the input exactly 1,024 late;
// above it, the first pulls find too little whatever the stand-in does, and the
// surplus goes within a few blocks, after which the delay is exactly one block.
TEST (LoopbackStart, BothSidesOfASplitReturnStartTogetherExactlyAtTheLatency)
{
    for (const int block : { 32, 256, 1024, 2048 })
    for (const auto& c : startCases)
    {
        SCOPED_TRACE (::testing::Message() << c.label << ", blocks of " << block);
        SplitTrack track (block);
        // The plug-in has played with nobody listening.
        for (int i = 0; i < 4; ++i)
            track.playBlock();
        const int64_t startedAt = track.t;

        int returnsFilled = 0, sendsEmptied = 0;
        startRoutes (track.routes, track.buffer, [&] (StartStep step)
        {
            if (step == StartStep::returnFilled)
            {
                const auto& ret = track.routes[(size_t) returnsFilled].dest->returnRing;
                EXPECT_GE (ringFill (ret), 1024u) << "a return without the latency's silence before the sends are emptied";
                ++returnsFilled;
            }
            sendsEmptied += step == StartStep::sendEmptied ? 1 : 0;
            const bool here = (c.blockAt == Moment::betweenTheTwoReturnsFilled && step == StartStep::returnFilled
                               && returnsFilled == 1)
                           || (c.blockAt == Moment::betweenTheTwoSendsEmptied && step == StartStep::sendEmptied
                               && sendsEmptied == 1)
                           || ((c.blockAt == Moment::whileAwaitingTheEndOfABlock || c.blockAt == Moment::firstPassMidBlock)
                               && step == StartStep::awaitingBlockEnd && track.t == startedAt);
            if (here)
                track.playBlock();
        });
        track.now = Clock::now();

        if (c.blockAt == Moment::firstPassMidBlock)
        {
            track.push();
            track.pass();
            track.pull();
        }
        for (int i = 0; i < 3 * 1024 / block + 40; ++i)
        {
            track.passesForABlock();
            track.playBlock();
        }

        const auto& outL = track.left.out;
        const auto& outR = track.right.out;
        const auto apart = std::mismatch (outL.begin(), outL.end(), outR.begin());
        EXPECT_EQ (apart.first, outL.end()) << "the two sides differ from frame " << (apart.first - outL.begin());
        const int64_t sound = track.left.firstSound();
        ASSERT_GE (sound, 0) << "nothing came back";
        if (block <= 1024)
        {
            EXPECT_EQ (track.left.misplaced (1024), 0) << "frames not exactly 1,024 late";
            EXPECT_LE (sound, startedAt + 1024 + 2 * block) << "the sound came back later than the latency after the start";
        }
        else
        {
            const int64_t end = (int64_t) outL.size();
            for (int64_t i = end - 4 * block; i < end; ++i)
                if (outL[(size_t) i] != inputFrame (i - block))
                {
                    ADD_FAILURE() << "frame " << i << " is not the input exactly one block late";
                    break;
                }
        }
    }
}

// An offline render with blocks longer than the latency waits for each block to
// come back before it goes on. A push that lands after the stand-in emptied the
// sends and before its first pass is the first block it must return; had it
// counted as moved before the stand-in looked, nothing would learn the block,
// and the render would wait out its bound.
TEST (LoopbackStart, ABlockPushedJustAfterTheStartIsReturnedToAWaitingRender)
{
    constexpr int block = 2048;
    SplitTrack track (block);
    startRoutes (track.routes, track.buffer, [&] (StartStep step)
    {
        if (step == StartStep::sendsEmptied && track.t == 0)
            track.push();
    });
    track.now = Clock::now();

    // The render waits: the stand-in's passes come every 200 µs for 20 ms.
    bool returned = false;
    for (int i = 0; i < 100 && ! returned; ++i)
    {
        track.now += std::chrono::microseconds (200);
        for (auto& r : track.routes)
            serviceRoute (r, 1.0f, track.buffer, track.now);
        returned = ringFill (track.left.segment->returnRing) >= (uint32_t) block
                && ringFill (track.right.segment->returnRing) >= (uint32_t) block;
    }
    EXPECT_TRUE (returned) << "the block pushed just after the start was not returned within 20 ms";
}
