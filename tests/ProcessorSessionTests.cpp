// Guards what real sessions do to the link: two tracks left on the default
// channels (one would send into the other's ring and play its audio), a channel
// that failed to open or that the companion removed and made again (the track
// would stay silent until the host prepared it again), split returns of which one
// is late by part of a block (the sides would stay a block apart for good), and
// offline renders, which run far faster than a companion in real time can answer.

#include "ProcessorTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace halvo_test;

namespace
{
constexpr int latency = HalvoHostProcessor::LATENCY_SAMPLES;
constexpr int off = TrymIPC::CHANNEL_OFF;

// A companion that keeps exactly the latency's frames in flight per channel and
// returns what it receives, looped back on the same channel. Driven by hand
// between blocks, so that every test sees the same order of events.
struct HandCompanion
{
    explicit HandCompanion (std::initializer_list<int> channels)
    {
        for (int ch : channels)
            segments[ch] = TrymIPC::openExistingChannel (ch, true);
    }
    ~HandCompanion()
    {
        for (auto& [ch, s] : segments)
            TrymIPC::unmapChannel (s);
    }

    // Tops the frames in flight up to the latency with silence, then returns at
    // most `limit` of the frames waiting in the send ring.
    void serve (int ch, uint32_t limit = UINT32_MAX)
    {
        auto* s = segments.at (ch);
        // The plug-in's read index before its write index: a block it is in the
        // middle of can then only make the count look larger, never smaller.
        const uint32_t returnRead = s->returnRing.readIndex.load();
        const uint32_t sendWrite = s->sendRing.writeIndex.load();
        const uint32_t inFlight = (sendWrite - s->sendRing.readIndex.load()) + (s->returnRing.writeIndex.load() - returnRead);
        if (inFlight < (uint32_t) latency)
            push (s, std::vector<float> ((size_t) latency - inFlight, 0.0f));
        const uint32_t n = std::min (TrymIPC::ringFill (s->sendRing), limit);
        std::vector<float> frames (n);
        if (n > 0 && TrymIPC::ringPull (s->sendRing, frames.data(), (int) n))
            push (s, frames);
        s->heartbeat.store (1);
    }

    static void push (TrymIPC::ChannelSegment* s, const std::vector<float>& v)
    {
        const float* src[1] = { v.data() };
        TrymIPC::ringPush (s->returnRing, src, (int) v.size(), 0);
    }

    std::map<int, TrymIPC::ChannelSegment*> segments;
};

float inputSample (int64_t t) { return (float) (t % 60000 + 1) / 65536.0f; }

void fillStereo (juce::AudioBuffer<float>& b, int64_t t)
{
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (ch, i, inputSample (t + i));
}

bool connected (HalvoHostProcessor& p, int role) { return Access::conn (p, role).segment.load() != nullptr; }

// Timer ticks of 50 ms until every role of `p` is mapped, or -1 after two seconds' worth.
int ticksUntilConnected (HalvoHostProcessor& p)
{
    for (int tick = 0; tick <= 40; ++tick)
    {
        if (connected (p, sendL) && connected (p, sendR) && connected (p, retL) && connected (p, retR))
            return tick;
        p.timerCallback();
    }
    return -1;
}

//==============================================================================
TEST (Claims, ASecondInstanceOnTheDefaultChannelsWaitsAndTakesOverWhenTheFirstGoes)
{
    ScopedChannels cleanup { 1, 2 };
    auto first = std::make_unique<HalvoHostProcessor>();
    HalvoHostProcessor second;
    first->timerCallback();
    second.timerCallback();

    for (int role = 0; role < 4; ++role)
    {
        EXPECT_TRUE (connected (*first, role)) << role;
        EXPECT_FALSE (connected (second, role)) << role;
    }
    EXPECT_EQ (first->channelInUseElsewhere(), 0);
    EXPECT_EQ (second.channelInUseElsewhere(), 1) << "the status line names Virtual 1";

    first->prepareToPlay (48000.0, 256);
    second.prepareToPlay (48000.0, 256);
    EXPECT_EQ (second.channelInUseElsewhere(), 1) << "preparation does not take a role held elsewhere";

    // Both tracks play; only the first one's audio may reach the companion, and
    // only the first may take what the companion returns.
    HandCompanion companion { 1, 2 };
    juce::AudioBuffer<float> a (2, 256), b (2, 256);
    juce::MidiBuffer midi;
    std::vector<float> received;
    for (int block = 0; block < 40; ++block)
    {
        fillStereo (a, block * 256);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), 0.75f, 256);
        const uint32_t returnRead = companion.segments[1]->returnRing.readIndex.load();
        second.processBlock (b, midi);
        EXPECT_EQ (companion.segments[1]->returnRing.readIndex.load(), returnRead) << "the waiting track pulls nothing";
        first->processBlock (a, midi);

        auto* s = companion.segments[1];
        std::vector<float> sent (TrymIPC::ringFill (s->sendRing));
        TrymIPC::ringPull (s->sendRing, sent.data(), (int) sent.size());
        received.insert (received.end(), sent.begin(), sent.end());
        EXPECT_EQ (b.getMagnitude (0, 0, 256), 0.0f) << "the waiting track is silent";
    }
    ASSERT_EQ (received.size(), 40u * 256u);
    for (size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ (received[i], inputSample ((int64_t) i)) << "frame " << i << " is not the first track's";

    // The first track goes: the second takes the channels by itself, without a
    // preparation, within a second of timer ticks.
    first.reset();
    const int ticks = ticksUntilConnected (second);
    EXPECT_GE (ticks, 0);
    EXPECT_LE (ticks, 20) << "more than a second";
    EXPECT_EQ (second.channelInUseElsewhere(), 0);
}

TEST (Claims, SendingFromOneInstanceAndReturningInAnotherBothWork)
{
    ScopedChannels cleanup { 1, 2, 3 };
    HalvoHostProcessor sender, returner;
    setChannels (sender, 3, off, off, off);
    setChannels (returner, off, off, 3, off);
    sender.prepareToPlay (48000.0, 128);
    returner.prepareToPlay (48000.0, 128);

    EXPECT_TRUE (connected (sender, sendL));
    EXPECT_TRUE (connected (returner, retL));
    EXPECT_EQ (sender.channelInUseElsewhere(), 0);
    EXPECT_EQ (returner.channelInUseElsewhere(), 0);

    HandCompanion companion { 3 };
    juce::AudioBuffer<float> in (2, 128), out (2, 128);
    juce::MidiBuffer midi;
    int64_t mismatches = 0;
    for (int block = 0; block < 30; ++block)
    {
        // The companion serves between blocks, as in real time.
        companion.serve (3);
        fillStereo (in, block * 128);
        sender.processBlock (in, midi);
        out.clear();
        returner.processBlock (out, midi);
        for (int i = 0; i < 128; ++i)
        {
            const int64_t t = block * 128 + i - latency;
            mismatches += out.getSample (0, i) != (t >= 0 ? inputSample (t) : 0.0f);
        }
    }
    EXPECT_EQ (mismatches, 0);
}

// One track sends on channel 5 and another takes its return: preparing either
// one must leave the other's ring as it was.
TEST (Claims, PreparingOneTrackLeavesTheRingsOfAnotherAlone)
{
    ScopedChannels cleanup { 1, 2, 5, 6, 7, 8, 9, 10 };
    HalvoHostProcessor sender, returner;
    setChannels (sender, 5, 6, 7, 8);
    setChannels (returner, 9, 10, 5, 6);
    sender.prepareToPlay (48000.0, 256);
    returner.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (connected (sender, sendL));
    ASSERT_TRUE (connected (returner, retL));

    CompanionView ch5 (5);
    HandCompanion::push (ch5.segment, std::vector<float> (4096, 0.25f));
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    buffer.clear();
    sender.processBlock (buffer, midi);
    ASSERT_EQ (TrymIPC::ringFill (ch5->sendRing), 256u);

    sender.prepareToPlay (48000.0, 256);
    EXPECT_EQ (TrymIPC::ringFill (ch5->returnRing), 4096u) << "the sender moved the returner's read index";
    EXPECT_EQ (TrymIPC::ringFill (ch5->sendRing), 0u) << "the sender gives up what it sent";

    sender.processBlock (buffer, midi);
    returner.prepareToPlay (48000.0, 256);
    EXPECT_EQ (TrymIPC::ringFill (ch5->sendRing), 256u) << "the returner moved the sender's write index";
    EXPECT_EQ (TrymIPC::ringFill (ch5->returnRing), 0u) << "the returner skips what waited";
}

// Holds the default channels from another process, for the test below. Run only
// when that test starts this program again with the descriptor to report on.
TEST (Claims, DISABLED_HolderProcess)
{
    const char* fdText = std::getenv ("HALVO_TEST_REPORT_FD");
    ASSERT_NE (fdText, nullptr);
    HalvoHostProcessor holder;
    holder.prepareToPlay (48000.0, 256);
    const char ready = connected (holder, sendL) ? 'r' : 'x';
    (void) ::write (std::atoi (fdText), &ready, 1);
    for (;;)
        ::pause();
}

// Never leaves the other process behind, whatever the test does.
struct ChildProcess
{
    pid_t pid = -1;
    void kill()
    {
        if (pid <= 0) return;
        ::kill (pid, SIGKILL);
        int status = 0;
        ::waitpid (pid, &status, 0);
        pid = -1;
    }
    ~ChildProcess() { kill(); }
};

TEST (Claims, AnotherProcessHoldingTheChannelsBlocksUntilItIsKilled)
{
    ScopedChannels cleanup { 1, 2 };
    int fds[2];
    ASSERT_EQ (::pipe (fds), 0);
    ChildProcess child;
    child.pid = ::fork();
    ASSERT_GE (child.pid, 0);
    if (child.pid == 0)
    {
        ::close (fds[0]);
        ::setenv ("HALVO_TEST_REPORT_FD", std::to_string (fds[1]).c_str(), 1);
        ::execl ("/proc/self/exe", "processor_tests", "--gtest_filter=Claims.DISABLED_HolderProcess",
                 "--gtest_also_run_disabled_tests", (char*) nullptr);
        ::_exit (127);
    }
    ::close (fds[1]);
    char ready = 0;
    ASSERT_EQ (::read (fds[0], &ready, 1), 1);
    ::close (fds[0]);
    ASSERT_EQ (ready, 'r') << "the other process could not take the channels";

    {
        HalvoHostProcessor waiting;
        waiting.prepareToPlay (48000.0, 256);
        EXPECT_EQ (waiting.channelInUseElsewhere(), 1);
        for (int role = 0; role < 4; ++role)
            EXPECT_FALSE (connected (waiting, role)) << role;

        // A crashed host never leaves a channel blocked.
        child.kill();
        const int ticks = ticksUntilConnected (waiting);
        EXPECT_GE (ticks, 0);
        EXPECT_LE (ticks, 20);
    }
}

//==============================================================================
TEST (Recovery, AChannelMadeAgainByTheCompanionIsReattachedWithoutPreparation)
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    p.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;

    // The companion restarts: it removes channel 1 and makes it anew.
    unlinkChannel (1);
    auto* remade = TrymIPC::openChannelForPlugin (1);
    ASSERT_NE (remade, nullptr);

    for (int tick = 0; tick < HalvoHostProcessor::RETRY_TICKS; ++tick)
        p.timerCallback();

    // The new object is the one in use now: what the track sends lands in it, and
    // what the companion returns in it is played.
    fillStereo (buffer, 0);
    p.processBlock (buffer, midi);
    EXPECT_EQ (TrymIPC::ringFill (remade->sendRing), 256u);
    HandCompanion::push (remade, std::vector<float> (256, 0.5f));
    p.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 255), 0.5f);
    EXPECT_EQ (remade->pluginActive.load(), 1u);

    // Removed and not made again: the plug-in makes it, as it always does.
    TrymIPC::unmapChannel (remade);
    unlinkChannel (2);
    for (int tick = 0; tick < HalvoHostProcessor::RETRY_TICKS; ++tick)
        p.timerCallback();
    CompanionView ch2 (2);
    ASSERT_TRUE (ch2);
    p.processBlock (buffer, midi);
    EXPECT_EQ (ch2->pluginActive.load(), 1u);
}

TEST (Recovery, AChannelThatFailedToOpenIsRetriedUntilItWorks)
{
    ScopedChannels cleanup { 1, 2, 5 };
    // Channel 5's object belongs to somebody else (a root test can make it so).
    const int fd = ::shm_open ("/TrymLive_Ch05", O_RDWR | O_CREAT, 0600);
    ASSERT_GE (fd, 0);
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the object away";
    ASSERT_EQ (::fchown (fd, 65534, 65534), 0);

    HalvoHostProcessor p;
    setChannels (p, 1, 2, 5, 2);
    p.prepareToPlay (48000.0, 256);
    EXPECT_FALSE (connected (p, retL));
    EXPECT_EQ (Access::conn (p, retL).channel.load(), 5);

    for (int tick = 0; tick < 3 * HalvoHostProcessor::RETRY_TICKS; ++tick)
        p.timerCallback();
    EXPECT_FALSE (connected (p, retL)) << "still not ours";

    ASSERT_EQ (::fchown (fd, ::geteuid(), ::getegid()), 0);
    ::close (fd);
    for (int tick = 0; tick < HalvoHostProcessor::RETRY_TICKS; ++tick)
        p.timerCallback();
    EXPECT_TRUE (connected (p, retL));
}

//==============================================================================
// Left and right come back from channels 3 and 4; the companion serves the right
// one late by part of a block, once or every few blocks. The same signal goes out
// on both sides, so the two outputs must be equal at every sample. Small blocks
// ride on the frames in flight; from the latency up, a late side has nothing
// waiting at all when its block is due, and would fall a block behind for good.
struct LateSide
{
    const char* label;
    int lateEvery;      // blocks; a very large number means once
    uint32_t served;    // frames of the waiting ones the late side gets in that block
};

const LateSide lateSides[] = {
    { "once, a quarter block", 1000000, 64 },
    { "once, nothing", 1000000, 0 },
    { "every 7th block, 100 frames", 7, 100 },
    { "every 3rd block, nothing", 3, 0 },
};

TEST (SplitReturns, ASideLateByPartOfABlockStaysAlignedInRealTime)
{
    for (const int blockSize : { 256, 1024, 2048 })
        for (const auto& c : lateSides)
        {
            SCOPED_TRACE (::testing::Message() << c.label << ", block " << blockSize);
            ScopedChannels cleanup { 1, 2, 3, 4 };
            HalvoHostProcessor p;
            setChannels (p, 3, 4, 3, 4);
            p.prepareToPlay (48000.0, blockSize);
            HandCompanion companion { 3, 4 };

            juce::AudioBuffer<float> buffer (2, blockSize);
            juce::MidiBuffer midi;
            int64_t apart = 0, heard = 0;
            const int blocks = 200;
            for (int block = 0; block < blocks; ++block)
            {
                fillStereo (buffer, (int64_t) block * blockSize);
                p.processBlock (buffer, midi);
                for (int i = 0; i < blockSize; ++i)
                {
                    apart += buffer.getSample (0, i) != buffer.getSample (1, i);
                    heard += buffer.getSample (0, i) != 0.0f;
                }
                const bool late = block == 20 || (block > 20 && block % c.lateEvery == 0);
                companion.serve (3);
                companion.serve (4, late ? c.served : UINT32_MAX);
            }
            EXPECT_EQ (apart, 0);
            EXPECT_GT (heard, (int64_t) blocks * blockSize / 2) << "the returns are played, not held back for good";
        }
}

// A side that stops, cleanly or part-way through a block (a remainder that never
// grows into a block), holds the other back only briefly: both are silent for at
// most the live window (three blocks, at least 2,048 frames), and the side that
// goes on is then exactly the latency late again, not late by the hold for good.
TEST (SplitReturns, ASideThatStopsHoldsTheOtherBrieflyAndLeavesItOnTime)
{
    for (const int n : { 64, 256, 1024 })
        for (const uint32_t lastServed : { 0u, 100u })
        {
            SCOPED_TRACE (::testing::Message() << "block " << n << ", last served " << lastServed);
            ScopedChannels cleanup { 1, 2, 3, 4 };
            HalvoHostProcessor p;
            setChannels (p, 3, 4, 3, 4);
            p.prepareToPlay (48000.0, n);
            HandCompanion companion { 3, 4 };

            juce::AudioBuffer<float> buffer (2, n);
            juce::MidiBuffer midi;
            const int stopBlock = 8192 / n, blocks = stopBlock + 40000 / n;
            int64_t silentAfterStop = 0, lateAfterRelease = 0, rightHeard = 0;
            const int64_t window = std::max (3 * n, 2048);
            for (int block = 0; block < blocks; ++block)
            {
                fillStereo (buffer, (int64_t) block * n);
                p.processBlock (buffer, midi);
                for (int i = 0; i < n; ++i)
                {
                    const int64_t t = (int64_t) block * n + i;
                    if (block <= stopBlock)
                        continue;
                    const float l = buffer.getSample (0, i);
                    silentAfterStop += l == 0.0f;
                    rightHeard += block > stopBlock + 2 && buffer.getSample (1, i) != 0.0f;
                    if (t >= (int64_t) (stopBlock + 1) * n + window + n)
                        lateAfterRelease += l != inputSample (t - latency);
                }
                companion.serve (3);
                if (block < stopBlock)
                    companion.serve (4);
                else if (block == stopBlock)
                    companion.serve (4, lastServed);
            }
            EXPECT_LE (silentAfterStop, window + n) << "the left side was held back longer than the window";
            EXPECT_EQ (lateAfterRelease, 0) << "the left side is not exactly the latency late after the hold";
            EXPECT_LE (rightHeard, latency) << "the stopped side plays more than it had in flight";
        }
}

// A zero-length block between two real ones shows nothing about either side: it
// must not erase the sign that a side's frames are coming. Right after a
// preparation, with blocks from the latency up, a side answered by part of a
// block would otherwise be left out, and the two stay a block apart for good.
TEST (SplitReturns, AZeroLengthBlockDoesNotHideASideThatIsComing)
{
    for (const bool emptyBlocks : { false, true })
    {
        SCOPED_TRACE (emptyBlocks ? "zero-length blocks between" : "no zero-length blocks");
        constexpr int n = 2048;
        ScopedChannels cleanup { 1, 2, 3, 4 };
        HalvoHostProcessor p;
        setChannels (p, 3, 4, 3, 4);
        p.prepareToPlay (48000.0, n);
        HandCompanion companion { 3, 4 };

        juce::AudioBuffer<float> buffer (2, n), empty (2, 0);
        juce::MidiBuffer midi;
        int64_t apart = 0, heard = 0;
        for (int block = 0; block < 40; ++block)
        {
            fillStereo (buffer, (int64_t) block * n);
            p.processBlock (buffer, midi);
            if (block >= 10)
                for (int i = 0; i < n; ++i)
                {
                    apart += buffer.getSample (0, i) != buffer.getSample (1, i);
                    heard += buffer.getSample (0, i) != 0.0f;
                }
            companion.serve (3);
            companion.serve (4, block == 0 ? (uint32_t) n / 3 : UINT32_MAX);
            if (emptyBlocks)
                p.processBlock (empty, midi);
        }
        EXPECT_EQ (apart, 0) << "the two sides came apart";
        EXPECT_EQ (heard, 30 * n);
    }
}

TEST (SplitReturns, OnlyTheLeftReturnServedStillPlays)
{
    ScopedChannels cleanup { 1, 2, 3, 4 };
    HalvoHostProcessor p;
    setChannels (p, 3, 4, 3, 4);
    p.prepareToPlay (48000.0, 256);
    HandCompanion companion { 3 };

    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    int64_t mismatches = 0;
    for (int block = 0; block < 40; ++block)
    {
        fillStereo (buffer, block * 256);
        p.processBlock (buffer, midi);
        for (int i = 0; i < 256; ++i)
        {
            const int64_t t = block * 256 + i - latency;
            mismatches += buffer.getSample (0, i) != (t >= 0 ? inputSample (t) : 0.0f);
            mismatches += buffer.getSample (1, i) != 0.0f;
        }
        companion.serve (3);
    }
    EXPECT_EQ (mismatches, 0);
}

//==============================================================================
// A companion on its own thread, at its own pace, as in an offline render: it
// keeps the latency's frames in flight, and serves the right side late by part of
// a block every few rounds when asked to.
struct ThreadCompanion
{
    ThreadCompanion (std::initializer_list<int> channels, bool lateRight) : hand (channels)
    {
        worker = std::thread ([this, lateRight]
        {
            int round = 0;
            while (! stop.load())
            {
                for (auto& [ch, s] : hand.segments)
                {
                    const bool late = lateRight && ch == 4 && ++round % 5 == 0;
                    hand.serve (ch, late ? 100 : UINT32_MAX);
                    if (late)
                        std::this_thread::sleep_for (std::chrono::milliseconds (2));
                }
                rounds.fetch_add (1);
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        });
        // As a host's export starts with the companion already running.
        while (rounds.load() == 0)
            std::this_thread::yield();
    }
    ~ThreadCompanion() { stop.store (true); worker.join(); }

    HandCompanion hand;
    std::atomic<bool> stop { false };
    std::atomic<int> rounds { 0 };
    std::thread worker;
};

TEST (Offline, ARenderHoldsTheCompanionsAnswerExactlyTheLatencyLate)
{
    const struct { const char* label; int block; bool split, lateRight; } cases[] = {
        { "64 frames, one channel", 64, false, false },
        { "1024 frames, one channel", 1024, false, false },
        { "3000 frames, one channel", 3000, false, false },
        { "256 frames, split, right late", 256, true, true },
        { "4096 frames, split, right late", 4096, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        ScopedChannels cleanup { 1, 2, 3, 4 };
        HalvoHostProcessor p;
        setChannels (p, 3, c.split ? 4 : 3, 3, c.split ? 4 : 3);
        p.setNonRealtime (true);
        p.prepareToPlay (48000.0, c.block);
        ThreadCompanion companion (c.split ? std::initializer_list<int> { 3, 4 } : std::initializer_list<int> { 3 }, c.lateRight);
        // The export starts the way hosts start one: a preparation, which empties
        // the rings under the running companion, and the first block at once.
        p.prepareToPlay (48000.0, c.block);

        juce::AudioBuffer<float> buffer (2, c.block);
        juce::MidiBuffer midi;
        int64_t mismatches = 0;
        const int blocks = 48000 / c.block + 2;
        for (int block = 0; block < blocks; ++block)
        {
            fillStereo (buffer, (int64_t) block * c.block);
            p.processBlock (buffer, midi);
            for (int i = 0; i < c.block; ++i)
            {
                const int64_t t = (int64_t) block * c.block + i - latency;
                const float want = t >= 0 ? inputSample (t) : 0.0f;
                mismatches += buffer.getSample (0, i) != want;
                mismatches += buffer.getSample (1, i) != want;
            }
        }
        EXPECT_EQ (mismatches, 0);
    }
}

// The longest block the rings carry must still wait, before it pushes, for the
// companion to take the frames it keeps in flight out of the send ring:
// otherwise the push finds no room and a whole block is lost (and right after a
// preparation it goes out before the companion's silence and comes back early).
// This companion works like the stand-in: it keeps the latency in flight,
// returns at most a block ahead, and works in passes a few milliseconds apart.
TEST (Offline, TheLongestBlocksRenderExactlyTheLatencyLate)
{
    for (const int n : { 4096, 65000, 65536 })
    {
        SCOPED_TRACE (n);
        ScopedChannels cleanup { 1, 2, 3 };
        HalvoHostProcessor p;
        setChannels (p, 3, 3, 3, 3);
        p.setNonRealtime (true);
        p.prepareToPlay (48000.0, n);

        std::atomic<bool> stop { false };
        auto* s = TrymIPC::openExistingChannel (3, true);
        ASSERT_NE (s, nullptr);
        std::thread companion ([&]
        {
            std::vector<float> frames (TrymIPC::RING_CAPACITY);
            const uint32_t keep = (uint32_t) std::max (latency, n);
            while (! stop.load())
            {
                const uint32_t held = TrymIPC::ringFill (s->returnRing), sent = TrymIPC::ringFill (s->sendRing);
                if (! TrymIPC::isLostStream (sent) && ! TrymIPC::isLostStream (held))
                {
                    if (sent + held < (uint32_t) latency)
                        HandCompanion::push (s, std::vector<float> ((size_t) latency - sent - held, 0.0f));
                    const uint32_t move = std::min (sent, keep > held ? keep - held : 0u);
                    if (move > 0 && TrymIPC::ringPull (s->sendRing, frames.data(), (int) move))
                        HandCompanion::push (s, std::vector<float> (frames.begin(), frames.begin() + move));
                }
                s->heartbeat.store (1);
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        p.prepareToPlay (48000.0, n); // an export starts with a preparation, then the first block at once

        juce::AudioBuffer<float> buffer (2, n);
        juce::MidiBuffer midi;
        int64_t mismatches = 0;
        for (int block = 0; block < 6; ++block)
        {
            fillStereo (buffer, (int64_t) block * n);
            p.processBlock (buffer, midi);
            for (int i = 0; i < n; ++i)
            {
                const int64_t t = (int64_t) block * n + i - latency;
                mismatches += buffer.getSample (0, i) != (t >= 0 ? inputSample (t) : 0.0f);
            }
        }
        stop.store (true);
        companion.join();
        TrymIPC::unmapChannel (s);
        EXPECT_EQ (mismatches, 0);
    }
}

TEST (Offline, WithoutACompanionARenderDoesNotWaitAndALostOneIsGivenUp)
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    p.setNonRealtime (true);
    p.prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;

    // The bounds below are far from both outcomes: a render that waited for the
    // companion at every block would take a second per block.

    // Nobody answers: two seconds of audio render without waiting.
    auto start = std::chrono::steady_clock::now();
    for (int block = 0; block < 188; ++block)
        p.processBlock (buffer, midi);
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (5));

    // A companion that answered and then died: the render gives up waiting after
    // a bounded time and does not wait again until it hears from it.
    CompanionView ch1 (1);
    ch1->heartbeat.store (1);
    start = std::chrono::steady_clock::now();
    for (int block = 0; block < 300; ++block)
        p.processBlock (buffer, midi);
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (20));
    EXPECT_GT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (200)) << "it did wait for a companion that had answered";
}
//==============================================================================
// Time for the offline wait that passes only when the wait pauses: a stall of a
// second costs the test nothing, and the seconds waited are counted exactly.
struct CountingClock final : WaitClock
{
    int64_t nowMicros() noexcept override { return now; }
    void pause (int64_t micros) noexcept override { now += micros; }
    double secondsWaited() const { return (double) now / 1.0e6; }
    int64_t now = 0;
};

// However the returns are routed, a render waits at most the bound once per
// stall: a companion that stops mid-render costs one second, then the render
// goes at full speed; one that beats on the channels but returns nothing into
// them (it serves other channels) likewise; and one that answers again is
// waited for again.
TEST (Offline, EveryRoutingWaitsAtMostTheBoundOncePerStall)
{
    const struct { const char* label; bool mono; int sl, sr, rl, rr; std::initializer_list<int> served; } routings[] = {
        { "split", false, 3, 4, 3, 4, { 3, 4 } },
        { "same channel", false, 3, 4, 3, 3, { 3, 4 } },
        { "Mono", true, 3, 4, 3, 4, { 3 } },
        { "right return off", false, 3, 4, 3, off, { 3, 4 } },
        { "return only", false, off, off, 3, 4, { 3, 4 } },
    };
    enum class Then { stops, beatsWithoutReturning, stopsAndComesBack };
    const struct { const char* label; Then then; double minWait, maxWait; } stalls[] = {
        { "companion stops", Then::stops, 1.0, 1.0 + 0.001 },
        { "companion beats but returns nothing", Then::beatsWithoutReturning, 1.0, 1.0 + 0.001 },
        { "companion stops, answers again, stops", Then::stopsAndComesBack, 2.0, 2.0 + 0.002 },
    };
    constexpr int n = 512;
    for (const auto& r : routings)
        for (const auto& stall : stalls)
        {
            SCOPED_TRACE (::testing::Message() << r.label << ", " << stall.label);
            ScopedChannels cleanup { 1, 2, 3, 4 };
            CountingClock clock;
            HalvoHostProcessor p;
            Access::setClock (p, clock);
            setParam (p, "mono", r.mono ? 1.0f : 0.0f);
            setChannels (p, r.sl, r.sr, r.rl, r.rr);
            p.setNonRealtime (true);
            p.prepareToPlay (48000.0, n);
            HandCompanion companion (r.served);
            auto serve = [&] { for (int ch : r.served) companion.serve (ch); };
            serve();

            juce::AudioBuffer<float> buffer (2, n);
            juce::MidiBuffer midi;
            int64_t wrong = 0;
            for (int block = 0; block < 340; ++block)
            {
                fillStereo (buffer, (int64_t) block * n);
                p.processBlock (buffer, midi);
                if (block < 40 && r.sl != off)
                    for (int i = 0; i < n; ++i)
                    {
                        const int64_t t = (int64_t) block * n + i - latency;
                        wrong += buffer.getSample (0, i) != (t >= 0 ? inputSample (t) : 0.0f);
                    }

                const bool serving = block < 40 || (stall.then == Then::stopsAndComesBack && block >= 100 && block < 140);
                if (serving)
                    serve();
                else if (stall.then == Then::beatsWithoutReturning)
                    for (int ch : r.served)
                        companion.segments.at (ch)->heartbeat.store (1);
            }
            EXPECT_EQ (wrong, 0) << "not exactly the latency late while the companion answered";
            EXPECT_GE (clock.secondsWaited(), stall.minWait);
            EXPECT_LE (clock.secondsWaited(), stall.maxWait);
        }
}

//==============================================================================
// Which channels an instance holds follows its parameters, not its callbacks: a
// track moved while the engine is stopped lets go at the next timer tick, and
// Mono lets go of the right-hand roles it does not use, taking them back when it
// goes off, or saying why it cannot.
TEST (Ownership, AMovedTrackLetsGoWithoutACallbackAndMonoLetsGoOfItsRightHandRoles)
{
    ScopedChannels cleanup { 1, 2, 5, 6 };
    HalvoHostProcessor a, b;
    a.prepareToPlay (48000.0, 256);
    b.prepareToPlay (48000.0, 256);
    EXPECT_EQ (b.channelInUseElsewhere(), 1);

    // Engine stopped: no block runs from here on.
    setChannels (a, 5, 6, 5, 6);
    a.timerCallback();
    const int ticks = ticksUntilConnected (b);
    EXPECT_GE (ticks, 1);
    EXPECT_LE (ticks, HalvoHostProcessor::RETRY_TICKS) << "b waits for its next retry only, not for a's next block";
    EXPECT_EQ (b.channelInUseElsewhere(), 0);

    // b in Mono holds nothing on channel 2; a takes Return R there.
    setParam (b, "mono", 1.0f);
    b.timerCallback();
    EXPECT_FALSE (connected (b, sendR));
    EXPECT_FALSE (connected (b, retR));
    setChannels (a, 5, 2, 5, 2);
    a.timerCallback();
    EXPECT_TRUE (connected (a, sendR));
    EXPECT_TRUE (connected (a, retR));
    EXPECT_EQ (a.channelInUseElsewhere(), 0);

    // Mono off: b wants channel 2 again and says who has it, until a lets go.
    setParam (b, "mono", 0.0f);
    b.timerCallback();
    EXPECT_FALSE (connected (b, retR));
    EXPECT_EQ (b.channelInUseElsewhere(), 2);
    setChannels (a, 5, 6, 5, 6);
    a.timerCallback();
    EXPECT_LE (ticksUntilConnected (b), HalvoHostProcessor::RETRY_TICKS);
    EXPECT_TRUE (connected (b, retR));
    EXPECT_EQ (b.channelInUseElsewhere(), 0);
}
// While the host renders offline, the render's own callbacks follow the
// parameters: a channel another track lets go mid-render is taken at the very
// next block, and the timer keeps out of the way until the render has been idle
// for two seconds of ticks.
TEST (Ownership, AnOfflineRenderTakesAFreedChannelAtTheNextBlockAndTheTimerStandsDown)
{
    ScopedChannels cleanup { 1, 2, 3, 4, 5, 6 };
    HalvoHostProcessor a, b;
    for (auto* p : { &a, &b })
    {
        setChannels (*p, 3, 4, 3, 4);
        p->setNonRealtime (true);
    }
    a.prepareToPlay (48000.0, 256);
    b.prepareToPlay (48000.0, 256);
    EXPECT_EQ (b.channelInUseElsewhere(), 3);

    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    for (int block = 0; block < 12; ++block)
    {
        if (block == 5)
            setChannels (a, 5, 6, 5, 6);
        buffer.clear();
        a.processBlock (buffer, midi);
        buffer.clear();
        b.processBlock (buffer, midi);
        EXPECT_EQ (connected (b, sendL), block >= 5) << "block " << block;
    }
    EXPECT_EQ (b.channelInUseElsewhere(), 0);

    // The render goes on; the timer sees its blocks and leaves the change to them.
    setChannels (b, 1, 2, 1, 2);
    b.timerCallback();
    b.processBlock (buffer, midi);
    EXPECT_EQ (Access::conn (b, sendL).channel.load(), 1) << "the render's block applied it";
    setChannels (b, 3, 4, 3, 4);
    int ticks = 0;
    while (Access::conn (b, sendL).channel.load() != 3 && ticks < 100)
    {
        b.timerCallback();
        ++ticks;
    }
    EXPECT_GE (ticks, 30) << "the timer took the lock while the render was still going";
    EXPECT_LE (ticks, 45) << "an idle render kept the timer away for good";
}
//==============================================================================
// A companion that shrinks a channel object while a track plays on it: every
// access beyond the new end would raise SIGBUS on the audio thread and take the
// DAW down. The track plays on (silent on that channel) and the timer gives the
// spoilt mapping up for the object, sized again, within its retry bound.
TEST (Recovery, AnObjectShrunkUnderAPlayingTrackNeitherKillsTheHostNorStopsTheChannelForGood)
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    p.prepareToPlay (48000.0, 256);
    const long faultsBefore = TrymIPC::absorbedFaults();

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    // [audio thread]
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            fillStereo (buffer, (int64_t) blocks.load() * 256);
            p.processBlock (buffer, midi);
            blocks.fetch_add (1);
        }
    });
    auto waitForBlocks = [&] (int count)
    {
        const int until = blocks.load() + count;
        while (blocks.load() < until)
            std::this_thread::yield();
    };

    waitForBlocks (10);
    std::string path;
    halvo_test::shmPath (1, path);
    const int fd = ::open (path.c_str(), O_RDWR);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, 0), 0);
    ::close (fd);
    waitForBlocks (50);
    EXPECT_GT (TrymIPC::absorbedFaults(), faultsBefore) << "the audio thread did not touch the shrunk object";

    for (int tick = 0; tick < HalvoHostProcessor::RETRY_TICKS; ++tick)
        p.timerCallback();
    waitForBlocks (10);
    stop.store (true);
    audio.join();

    for (const int role : { sendL, retL })
    {
        const auto* segment = Access::conn (p, role).segment.load();
        ASSERT_NE (segment, nullptr);
        EXPECT_FALSE (TrymIPC::mappingFaulted (segment)) << "role " << role << " kept the spoilt mapping";
    }
    struct stat st {};
    ASSERT_EQ (::stat (path.c_str(), &st), 0);
    EXPECT_EQ (st.st_size, (off_t) TrymIPC::SEGMENT_SIZE) << "the object was sized again";
    CompanionView ch1 (1);
    ASSERT_TRUE (ch1);
    EXPECT_EQ (ch1->magic.load(), TrymIPC::SEGMENT_MAGIC);
    EXPECT_GE (TrymIPC::ringFill (ch1->sendRing), 10u * 256u) << "the track sends on the channel again";
}
//==============================================================================
// Turning bypass or Mono off plays nothing older than the steady delay: neither
// what the returns held before the bypass began, nor right-hand audio from before
// Mono went on, and the two sides never come apart. At every block size class:
// below, at and above the latency.
float stampOf (int side, int64_t t) { return (side == 0 ? 1.0f : -1.0f) * (float) (t + 1) / 1048576.0f; }
int64_t stampedFrame (float v) { return (int64_t) std::lround (std::fabs (v) * 1048576.0f) - 1; }

enum class Transition { bypassOff, bypassOffSplitCycle, monoOff, channelSwitch, rightSideStarts, companionRestarts };

TEST (Transitions, NoneOfThemPlaysAnythingOlderThanTheSteadyDelay)
{
    const struct { const char* label; Transition what; } transitions[] = {
        { "bypass off", Transition::bypassOff },
        // A host that splits the cycle after the switch into a short block and the rest.
        { "bypass off, then a split cycle", Transition::bypassOffSplitCycle },
        { "Mono off", Transition::monoOff },
        { "channels switched from 3/4 to 5/6", Transition::channelSwitch },
        { "the companion starts serving the right side", Transition::rightSideStarts },
        { "the companion restarts", Transition::companionRestarts },
    };
    for (const int n : { 256, 1024, 2048, 4096 })
        for (const auto& tr : transitions)
        {
            SCOPED_TRACE (::testing::Message() << tr.label << ", block " << n);
            ScopedChannels cleanup { 1, 2, 3, 4, 5, 6 };
            for (int ch : { 5, 6 })
                TrymIPC::unmapChannel (TrymIPC::openChannelForPlugin (ch));
            HalvoHostProcessor p;
            setChannels (p, 3, 4, 3, 4);
            p.prepareToPlay (48000.0, n);
            HandCompanion companion { 3, 4, 5, 6 };

            juce::AudioBuffer<float> buffer (2, n);
            juce::MidiBuffer midi;
            int64_t t = 0, steady = 0, older = 0, apart = 0, heardAfter = 0;
            const int routed = 24, switched = 12;
            for (int block = 0; block < 2 * routed + switched; ++block)
            {
                const bool during = block >= routed && block < routed + switched;
                const bool after = block >= routed + switched;
                if (tr.what != Transition::channelSwitch && tr.what != Transition::rightSideStarts
                    && tr.what != Transition::companionRestarts)
                    setParam (p, tr.what == Transition::monoOff ? "mono" : "bypass", during ? 1.0f : 0.0f);
                if (tr.what == Transition::channelSwitch && block == routed + switched)
                    setChannels (p, 5, 6, 5, 6);
                p.timerCallback();      // the timer follows the parameters at once
                for (int side = 0; side < 2; ++side)
                    for (int i = 0; i < n; ++i)
                        buffer.setSample (side, i, stampOf (side, t + i));
                if (tr.what == Transition::bypassOffSplitCycle && block == routed + switched)
                {
                    const int first = n / 8;
                    juce::AudioBuffer<float> head (buffer.getArrayOfWritePointers(), 2, 0, first);
                    juce::AudioBuffer<float> rest (buffer.getArrayOfWritePointers(), 2, first, n - first);
                    p.processBlock (head, midi);
                    p.processBlock (rest, midi);
                }
                else
                {
                    p.processBlock (buffer, midi);
                }

                for (int i = 0; i < n; ++i, ++t)
                {
                    const float l = buffer.getSample (0, i), r = buffer.getSample (1, i);
                    const int64_t delayL = l != 0.0f ? t - stampedFrame (l) : -1;
                    const int64_t delayR = r != 0.0f ? t - stampedFrame (r) : -1;
                    if (block >= routed / 2 && block < routed)
                        steady = std::max ({ steady, delayL, delayR });
                    if (after)
                    {
                        older += delayL > steady || delayR > steady;
                        apart += delayL >= 0 && delayR >= 0 && delayL != delayR;
                        heardAfter += delayL >= 0 && delayR >= 0;
                    }
                }

                // A companion that starts serving a channel, or starts again,
                // begins from what is sent from then on, as the stand-in does.
                if (tr.what == Transition::companionRestarts && block == routed + switched - 1)
                    for (int ch : { 3, 4 })
                        TrymIPC::ringFlushConsumer (companion.segments.at (ch)->sendRing);
                if (tr.what == Transition::rightSideStarts && block == routed + switched - 1)
                    TrymIPC::ringFlushConsumer (companion.segments.at (4)->sendRing);
                const bool companionAway = tr.what == Transition::companionRestarts && during;
                for (int ch : { 3, 4, 5, 6 })
                {
                    const bool rightNotYet = tr.what == Transition::rightSideStarts && ch == 4 && ! after;
                    if (! companionAway && ! rightNotYet)
                        companion.serve (ch);
                }
            }
            EXPECT_GE (steady, latency);
            EXPECT_EQ (older, 0) << "samples older than the steady delay of " << steady;
            EXPECT_EQ (apart, 0);
            EXPECT_GE (heardAfter, (int64_t) routed * n - steady - n) << "both sides play again within the steady delay";
        }
}
} // namespace
