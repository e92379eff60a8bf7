// Guards the stand-in's promise that the plug-in's output is its input delayed
// by exactly 1,024 samples. It used to only top the frames in flight up to 1,024
// and never trim them, so after a stall the delay grew for good; a lost stream in
// either ring must not leave it reading stale memory or dropping everything; and
// what the host sends as NaN or infinity must not come back.
//
// The stand-in runs as its own process (halvo-link loopback), exactly as a user
// runs it; this program plays the plug-in's part on channels 41 to 44.
// Usage: standin_tests PATH_TO_HALVO_LINK [gtest options]

#include "ShmTestSupport.h"
#include "ipc/ChannelReattach.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace TrymIPC;
using Clock = std::chrono::steady_clock;

namespace
{
std::string toolPath;

constexpr int blockSize = 256;
constexpr double sampleRate = 48000.0;
constexpr int64_t delay = 1024;
constexpr int64_t framesPerSecond = 48000;
// A run of 200 ms at exactly the delay counts as having reached it.
constexpr int64_t steadyRun = framesPerSecond / 5;

// The stand-in as a child process, stopped and reaped whatever happens.
struct StandIn
{
    pid_t pid = -1;

    void start (int channel)
    {
        const std::string channelText = std::to_string (channel);
        char* argv[] = { const_cast<char*> (toolPath.c_str()), const_cast<char*> ("loopback"),
                         const_cast<char*> (channelText.c_str()), nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawn (&pid, toolPath.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy (&actions);
        ASSERT_EQ (rc, 0) << "cannot start " << toolPath;
    }

    void stop()
    {
        if (pid <= 0)
            return;
        ::kill (pid, SIGCONT);
        ::kill (pid, SIGTERM);
        int status = 0;
        ::waitpid (pid, &status, 0);
        pid = -1;
    }

    ~StandIn() { stop(); }
};

// Input frame t carries t + 1: distinct and exact in a float for 349 seconds, and
// never 0, which is what a pull that found nothing plays.
float inputAt (int64_t t) { return (float) (t + 1); }

// The plug-in's part, as its processBlock does it: push the block, then pull one
// of the same length, or play silence when the return has too little.
struct PluginSide
{
    ChannelSegment* segment = nullptr;
    PushCursor cursor;
    int64_t t = 0;              // frames processed: input and output advance together
    std::vector<float> out;     // the output, frame by frame
    int64_t failedPulls = 0;
    Clock::time_point next = Clock::now();
    std::vector<float> (*makeBlock) (int64_t t) = nullptr;
    int block = blockSize;      // the host's period
    int announced = blockSize;  // the largest block its preparation announced

    explicit PluginSide (ChannelSegment* s, int period = blockSize, int largest = 0)
        : block (period), announced (largest > 0 ? largest : period) { attach (s); }

    // What the plug-in does with a newly mapped channel: announces what
    // preparation announces, and skips whatever waits in the return ring.
    void attach (ChannelSegment* s)
    {
        segment = s;
        segment->sampleRate.store ((uint32_t) sampleRate);
        segment->blockSize.store (announced);
        segment->heartbeat.store (0);
        cursor.attach (segment->sendRing);
        ringFlushConsumer (segment->returnRing);
    }

    Clock::duration period() const { return std::chrono::microseconds ((int64_t) (block * 1.0e6 / sampleRate)); }

    void process (int64_t frames)
    {
        std::vector<float> in ((size_t) block), back ((size_t) block);
        for (int64_t done = 0; done < frames; done += block)
        {
            if (makeBlock != nullptr)
                in = makeBlock (t);
            else
                for (int i = 0; i < block; ++i)
                    in[(size_t) i] = inputAt (t + i);

            segment->pluginActive.store (1);
            ringPush (segment->sendRing, cursor, in.data(), block);
            if (! ringPull (segment->returnRing, back.data(), block))
            {
                std::fill (back.begin(), back.end(), 0.0f);
                ++failedPulls;
            }
            out.insert (out.end(), back.begin(), back.end());
            t += block;

            // Paced at real time; a host that runs late does not race to catch up.
            next += period();
            const auto now = Clock::now();
            if (now > next + period())
                next = now;
            std::this_thread::sleep_until (next);
        }
    }

    // The host does not call the plug-in at all for a while: no push, no pull.
    void stall (Clock::duration d)
    {
        std::this_thread::sleep_for (d);
        next = Clock::now();
    }

    // The first output frame at or after `from` that starts `length` frames in a
    // row, each the input exactly `delay` frames earlier; -1 if no such run starts
    // before `latestStart`.
    int64_t exactRunStart (int64_t from, int64_t latestStart, int64_t length, int64_t expected = delay) const
    {
        int64_t runStart = from, run = 0;
        for (int64_t i = from; i < (int64_t) out.size(); ++i)
        {
            if (i >= expected && out[(size_t) i] == inputAt (i - expected))
            {
                if (run++ == 0)
                    runStart = i;
                if (run == length)
                    return runStart <= latestStart ? runStart : -1;
            }
            else
            {
                run = 0;
                if (i > latestStart)
                    return -1;
            }
        }
        return -1;
    }

    // The delay the last frame shows, or -1 when it is silent.
    int64_t lastDelay() const
    {
        const float v = out.back();
        return v == 0.0f ? -1 : (int64_t) out.size() - 1 - ((int64_t) v - 1);
    }
};

bool waitForHeartbeat (const ChannelSegment& s)
{
    const auto giveUp = Clock::now() + std::chrono::seconds (5);
    while (s.heartbeat.load() == 0)
    {
        if (Clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

// Waits up to a second for a lost stream in `ring` to be put right by the other side.
bool becomesConsistent (const StreamRing& ring)
{
    const auto giveUp = Clock::now() + std::chrono::seconds (1);
    while (isLostStream (ringFill (ring)) && Clock::now() < giveUp)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return ! isLostStream (ringFill (ring));
}

//==============================================================================
enum class Disturbance { pluginStall, standInStopped, sendRingLost, returnRingLost };

struct DisturbanceCase
{
    const char* label;
    Disturbance what;
    int blocks;         // how long, in blocks of 256 frames at 48 kHz
};

const DisturbanceCase disturbances[] = {
    { "plug-in stalls for 5 blocks", Disturbance::pluginStall, 5 },
    { "plug-in stalls for 10 blocks", Disturbance::pluginStall, 10 },
    { "stand-in stopped for 300 ms", Disturbance::standInStopped, 56 },
    { "send ring's write index falls behind its read index", Disturbance::sendRingLost, 0 },
    { "return ring's read index jumps ahead of its write index", Disturbance::returnRingLost, 3 },
};

TEST (StandIn, DelayComesBackToExactly1024AfterEveryDisturbance)
{
    constexpr int channel = 41;
    halvo_test::ScopedChannels cleanup { channel };
    auto* segment = openChannelForPlugin (channel);
    ASSERT_NE (segment, nullptr);

    PluginSide plugin (segment);
    StandIn standIn;
    standIn.start (channel);
    ASSERT_TRUE (waitForHeartbeat (*segment)) << "the stand-in did not start";
    plugin.next = Clock::now();

    plugin.process (framesPerSecond / 2);
    ASSERT_GE (plugin.exactRunStart (0, (int64_t) plugin.out.size() - steadyRun, steadyRun), 0)
        << "no exact delay of 1,024 before anything was disturbed";

    for (const auto& c : disturbances)
    {
        SCOPED_TRACE (c.label);
        const auto blocks = c.blocks * plugin.period();
        const int64_t failedBefore = plugin.failedPulls;
        StreamRing& send = segment->sendRing;
        StreamRing& ret = segment->returnRing;

        switch (c.what)
        {
            case Disturbance::pluginStall:
                plugin.stall (blocks);
                break;
            case Disturbance::standInStopped:
                ASSERT_EQ (::kill (standIn.pid, SIGSTOP), 0);
                plugin.process (c.blocks * blockSize);
                ASSERT_EQ (::kill (standIn.pid, SIGCONT), 0);
                EXPECT_GT (plugin.failedPulls, failedBefore) << "the stop did not starve the plug-in";
                break;
            case Disturbance::sendRingLost:
                // What a flush that loaded readIndex 512 frames ago leaves behind.
                // The plug-in pauses, or its next pushes would carry writeIndex
                // past the stand-in's index and hide the state: the stand-in, the
                // consumer, must skip to writeIndex by itself.
                send.writeIndex.store (send.readIndex.load() - 512);
                EXPECT_TRUE (becomesConsistent (send)) << "the stand-in left the send ring lost";
                plugin.stall (blocks);
                break;
            case Disturbance::returnRingLost:
                // A misbehaving consumer. The plug-in pauses, so that its own next
                // pull does not repair the ring: the stand-in, its producer, must
                // make it consistent without waiting for the plug-in.
                ret.readIndex.store (ret.writeIndex.load() + 5000);
                EXPECT_TRUE (becomesConsistent (ret)) << "the stand-in left the return ring lost";
                plugin.stall (blocks);
                break;
        }

        const int64_t resumedAt = (int64_t) plugin.out.size();
        plugin.process (framesPerSecond + steadyRun + framesPerSecond / 4);
        const int64_t start = plugin.exactRunStart (resumedAt, resumedAt + framesPerSecond, steadyRun);
        EXPECT_GE (start, 0) << "the delay was not back to 1,024 within a second; it ends at "
                             << plugin.lastDelay() << " samples";
        if (start >= 0)
            std::printf ("[          ] %s: exact again %.1f ms after resuming\n", c.label,
                         (double) (start - resumedAt) * 1000.0 / (double) framesPerSecond);
    }

    standIn.stop();
    unmapChannel (segment);
}

//==============================================================================
// A host's period, in real time, at every size from 32 to 8,192 frames: the
// stand-in holds exactly the latency in flight up to 1,024 frames and exactly one
// period above that (the plug-in pulls right after it pushes), from early on and
// for good. The stand-in runs as on a loaded machine: held up for 3 ms, let run
// for 0.3 ms, over and over, so that its passes come too late after a push to
// read the period from it; its surplus rule must still never take a period for a
// surplus.
TEST (StandIn, HoldsTheLatencyOrOnePeriodAtEveryHostPeriod)
{
    constexpr int channel = 42;
    // Hosts announce their period as the largest block, or a larger one: the
    // most they might ever ask for, whatever the period they run at.
    for (const int announced : { 0, 8192 })
    for (const int period : { 32, 256, 1024, 2048, 4096, 8192 })
    {
        SCOPED_TRACE (::testing::Message() << "period " << period << ", largest block announced "
                                           << (announced > 0 ? announced : period));
        halvo_test::ScopedChannels cleanup { channel };
        auto* segment = openChannelForPlugin (channel);
        ASSERT_NE (segment, nullptr);
        PluginSide plugin (segment, period, announced);
        // The plug-in played before its companion started, as it does in a host,
        // and its next block comes half a period after the stand-in's first
        // look: what the write index moved by before that look is no period.
        plugin.process (2 * period);
        StandIn standIn;
        standIn.start (channel);
        ASSERT_TRUE (waitForHeartbeat (*segment)) << "the stand-in did not start";
        std::this_thread::sleep_for (plugin.period() / 2);

        std::atomic<bool> done { false };
        std::thread load ([&]
        {
            while (! done.load())
            {
                ::kill (standIn.pid, SIGSTOP);
                std::this_thread::sleep_for (std::chrono::milliseconds (3));
                ::kill (standIn.pid, SIGCONT);
                std::this_thread::sleep_for (std::chrono::microseconds (300));
            }
        });
        plugin.next = Clock::now();
        plugin.process (3 * framesPerSecond);
        done.store (true);
        load.join();

        const int64_t expected = std::max<int64_t> (delay, period);
        const int64_t total = (int64_t) plugin.out.size();
        // Exact from early on (within a second, or eight periods of the longest
        // ones, which the stand-in needs to learn and settle) to the very end: no
        // drop later on.
        const int64_t settled = std::max<int64_t> (framesPerSecond, 8 * (int64_t) period);
        const int64_t start = plugin.exactRunStart (0, settled, total - settled, expected);
        std::printf ("[          ] period %d, announced %d: exact from frame %lld of %lld\n", period,
                     announced > 0 ? announced : period, (long long) start, (long long) total);
        EXPECT_GE (start, 0) << "not exactly " << expected << " late from early on to the end; the last frame is "
                             << plugin.lastDelay() << " late";
        standIn.stop();
        unmapChannel (segment);
    }
}

//==============================================================================
// Guards the plug-in's side of a companion restart: the restarted companion
// removes the channel object and makes a new one before the plug-in's next look,
// and a plug-in that keeps sending into the old one is never heard again. The
// plug-in side here does what the processor's timer does every half second:
// asks whether its mapping is still the object under the name and, if not, maps
// the name again. On Linux the inode tells; under macOS's rules (this test also
// runs in that build, under the layer) only the indexes can. Ends with what
// halvo-link status reads of the channel.
TEST (StandIn, ARestartedCompanionsNewObjectIsFollowedAndStatusReadsIt)
{
    constexpr int channel = 44;
    halvo_test::ScopedChannels cleanup { channel };
    ObjectIdentity identity;
    auto* segment = openChannelForPlugin (channel, nullptr, &identity);
    ASSERT_NE (segment, nullptr);

    PluginSide plugin (segment);
    StandIn standIn;
    standIn.start (channel);
    ASSERT_TRUE (waitForHeartbeat (*segment)) << "the stand-in did not start";
    plugin.next = Clock::now();
    plugin.process (framesPerSecond / 2);
    ASSERT_GE (plugin.exactRunStart (0, (int64_t) plugin.out.size() - steadyRun, steadyRun), 0);

    // The companion quits, and starts again with an object of its own making.
    standIn.stop();
    halvo_test::unlinkChannel (channel);
    ASSERT_TRUE (halvo_test::makeCompanionObject (channel, 0600));
    standIn.start (channel);
    const int64_t restartedAt = (int64_t) plugin.out.size();

    constexpr int64_t timerPeriod = framesPerSecond / 2;
    int64_t reattachedAt = -1;
    ObjectWatch watch;
    for (int tick = 0; tick < 8 && reattachedAt < 0; ++tick)
    {
        plugin.process (timerPeriod);
        if (! watch.isStillCurrent (channel, *segment, identity))
        {
            unmapChannel (segment);
            MapResult why {};
            segment = openChannelForPlugin (channel, &why, &identity);
            ASSERT_NE (segment, nullptr) << describe (why);
            plugin.attach (segment);
            watch.reset();
            reattachedAt = (int64_t) plugin.out.size();
        }
    }
    ASSERT_GE (reattachedAt, 0) << "still sending into the removed object 4 s after the restart";
    EXPECT_LE (reattachedAt - restartedAt, 2 * framesPerSecond) << "re-attached later than 2 s after the restart";

    plugin.process (framesPerSecond + steadyRun);
    EXPECT_GE (plugin.exactRunStart (reattachedAt, reattachedAt + framesPerSecond, steadyRun), 0)
        << "the audio did not come back exactly 1,024 late through the new object";

    // status reads the new object as the plug-in set it up.
    const std::string command = "'" + toolPath + "' status";
    FILE* pipe = ::popen (command.c_str(), "r");
    ASSERT_NE (pipe, nullptr);
    std::string output;
    char line[512];
    while (std::fgets (line, sizeof (line), pipe) != nullptr)
        output += line;
    EXPECT_EQ (::pclose (pipe), 0);
    EXPECT_NE (output.find ("ch 44  valid    rate  48000  block   256  active 1"), std::string::npos) << output;

    standIn.stop();
    unmapChannel (segment);
}

//==============================================================================
// Positions within block 20 of the input that carry values other than the count.
struct Special { int offset; float value; float expectBack; };

const Special specials[] = {
    { 10, std::numeric_limits<float>::quiet_NaN(), 0.0f },
    { 50, std::numeric_limits<float>::infinity(), 0.0f },
    { 90, -std::numeric_limits<float>::infinity(), 0.0f },
    { 130, -std::numeric_limits<float>::quiet_NaN(), 0.0f },
    { 170, 1.0e-40f, 1.0e-40f },   // a denormal is a finite sample and stays as it is
    { 210, -0.0f, -0.0f },
};
constexpr int64_t specialBlockStart = 20 * blockSize;

std::vector<float> blockWithSpecials (int64_t t)
{
    std::vector<float> block (blockSize);
    for (int i = 0; i < blockSize; ++i)
        block[(size_t) i] = inputAt (t + i);
    if (t == specialBlockStart)
        for (const auto& s : specials)
            block[(size_t) s.offset] = s.value;
    return block;
}

TEST (StandIn, NonFiniteSamplesComeBackAsZeroAndEverythingElseExactly)
{
    constexpr int channel = 42;
    halvo_test::ScopedChannels cleanup { channel };
    auto* segment = openChannelForPlugin (channel);
    ASSERT_NE (segment, nullptr);

    PluginSide plugin (segment);
    plugin.makeBlock = blockWithSpecials;
    StandIn standIn;
    standIn.start (channel);
    ASSERT_TRUE (waitForHeartbeat (*segment)) << "the stand-in did not start";
    plugin.next = Clock::now();
    plugin.process (specialBlockStart + framesPerSecond / 5);
    standIn.stop();

    // Each special is found by its neighbours, which are ordinary unique values,
    // so the check does not depend on the delay being right as well.
    for (const auto& s : specials)
    {
        SCOPED_TRACE (s.offset);
        const int64_t t = specialBlockStart + s.offset;
        int64_t found = -1;
        for (size_t i = 1; i + 1 < plugin.out.size(); ++i)
            if (plugin.out[i - 1] == inputAt (t - 1) && plugin.out[i + 1] == inputAt (t + 1))
                found = (int64_t) i;
        ASSERT_GE (found, 0) << "the special block never came back";
        uint32_t got, want;
        std::memcpy (&got, &plugin.out[(size_t) found], sizeof (got));
        std::memcpy (&want, &s.expectBack, sizeof (want));
        EXPECT_EQ (got, want) << "returned " << plugin.out[(size_t) found] << " for " << s.value;
    }

    unmapChannel (segment);
}

//==============================================================================
// An offline render pushes a block and then waits until the whole block is back.
// The stand-in learns the block length by watching pushes; if it is held up just
// as a long block arrives, it must still return that block in full, and not drop
// it as a surplus over 1,024 in flight while the render waits.
TEST (StandIn, ReturnsAWaitingRendersBlockWhosePushItMissed)
{
    constexpr int channel = 43;
    constexpr int longBlock = 8192;
    halvo_test::ScopedChannels cleanup { channel };
    auto* segment = openChannelForPlugin (channel);
    ASSERT_NE (segment, nullptr);
    segment->sampleRate.store ((uint32_t) sampleRate);
    segment->blockSize.store (longBlock);
    PushCursor cursor;
    cursor.attach (segment->sendRing);

    StandIn standIn;
    standIn.start (channel);
    ASSERT_TRUE (waitForHeartbeat (*segment)) << "the stand-in did not start";

    std::vector<float> block (longBlock), back (longBlock);
    std::vector<float> out;
    for (int64_t t = 0; t < 4 * longBlock; t += longBlock)
    {
        for (int i = 0; i < longBlock; ++i)
            block[(size_t) i] = inputAt (t + i);
        const bool missed = t == 0;
        if (missed)
            ASSERT_EQ (::kill (standIn.pid, SIGSTOP), 0);
        ringPush (segment->sendRing, cursor, block.data(), longBlock);
        if (missed)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
            ASSERT_EQ (::kill (standIn.pid, SIGCONT), 0);
        }
        const auto giveUp = Clock::now() + std::chrono::seconds (1);
        while (ringFill (segment->returnRing) < (uint32_t) longBlock && Clock::now() < giveUp)
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        ASSERT_TRUE (ringPull (segment->returnRing, back.data(), longBlock))
            << "block at " << t << " not back within a second: " << ringFill (segment->returnRing) << " frames";
        out.insert (out.end(), back.begin(), back.end());
    }
    standIn.stop();

    int64_t wrong = 0;
    for (int64_t i = 0; i < (int64_t) out.size(); ++i)
        wrong += out[(size_t) i] != (i < delay ? 0.0f : inputAt (i - delay));
    EXPECT_EQ (wrong, 0) << "the render is not its input exactly 1,024 frames late";
    unmapChannel (segment);
}
} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: standin_tests PATH_TO_HALVO_LINK [gtest options]\n");
        return 2;
    }
    toolPath = argv[1];
    return RUN_ALL_TESTS();
}
