// Loads the built VST3 bundle the way a host does, through JUCE's own plug-in
// hosting, and checks what a host sees: the name, the six parameters and the
// accepted layouts. Then, paced at real time against the halvo-link stand-in
// running as a separate process, checks that the output is the input delayed by
// exactly the reported 1,024 samples, that losing the companion gives silence,
// that it comes back, and that bypass, the plug-in's own or the host's, keeps
// that same delay.

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "ipc/ChannelLink.h"

#include <csignal>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace juce::detail { bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); }

namespace
{
juce::String bundlePath, linkToolPath;

std::unique_ptr<juce::AudioPluginInstance> loadPlugin()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundlePath);
    if (found.isEmpty())
        return {};
    juce::String error;
    auto instance = format.createInstanceFromDescription (*found[0], 44100.0, 512, error);
    EXPECT_TRUE (error.isEmpty()) << error;
    return instance;
}

void removeChannels()
{
    for (const char* name : { "/TrymLive_Ch01", "/TrymLive_Ch02", "/TrymLive_Ch03", "/TrymLive_Ch04" })
        ::shm_unlink (name);
}

TEST (AsAHostSeesIt, NameParametersAndLayouts)
{
    removeChannels();
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundlePath);
    ASSERT_EQ (found.size(), 1) << bundlePath;
    EXPECT_EQ (found[0]->name, "HALVO HOST");
    EXPECT_FALSE (found[0]->isInstrument);
    EXPECT_EQ (found[0]->version, "1.2.1");

    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    EXPECT_FALSE (plugin->acceptsMidi());

    const char* names[] = { "Bypass", "Mono", "Send L", "Send R", "Return L", "Return R" };
    // JUCE's VST3 client adds the host's own bypass as one more parameter; ours
    // are the six the processor declares.
    juce::StringArray seen;
    for (auto* p : plugin->getParameters())
        if (p != plugin->getBypassParameter())
            seen.add (p->getName (64));
    EXPECT_EQ (seen.size(), 6) << seen.joinIntoString (", ");
    for (auto* name : names)
        EXPECT_TRUE (seen.contains (name)) << name << " in " << seen.joinIntoString (", ");

    using Set = juce::AudioChannelSet;
    const struct { Set in, out; bool accepted; } layouts[] = {
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::mono(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::create5point1(), Set::create5point1(), false },
    };
    for (const auto& l : layouts)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (l.in);
        layout.outputBuses.add (l.out);
        EXPECT_EQ (plugin->checkBusesLayoutSupported (layout), l.accepted)
            << l.in.getDescription() << " -> " << l.out.getDescription();
    }
    removeChannels();
}

//==============================================================================
struct StandIn
{
    pid_t pid = -1;
    void start (const char* gain = "1", std::vector<std::string> routes = { "1", "2" })
    {
        std::vector<std::string> args { linkToolPath.toStdString(), "loopback", "--gain", gain };
        args.insert (args.end(), routes.begin(), routes.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        ASSERT_EQ (::posix_spawn (&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ), 0);
        std::this_thread::sleep_for (std::chrono::milliseconds (150));
    }
    void stop (int signal)
    {
        if (pid <= 0) return;
        ::kill (pid, signal);
        int status = 0;
        ::waitpid (pid, &status, 0);
        pid = -1;
    }
    ~StandIn() { stop (SIGKILL); }
};

// Distinct exact sequences per side, so that a swap, a duplicate or an offset shows.
float inputSample (int channel, int64_t t) { return (float) (t % 65536 + 1) / 65536.0f * (channel == 0 ? 1.0f : -0.5f); }

// The stand-in's side of channels 1 and 2, to see whether it has taken what the
// plug-in sent.
struct CompanionSide
{
    TrymIPC::ChannelSegment* segments[2] = { TrymIPC::openExistingChannel (1, false), TrymIPC::openExistingChannel (2, false) };
    CompanionSide() = default;
    ~CompanionSide()
    {
        for (auto* s : segments)
            TrymIPC::unmapChannel (s);
    }

    // Up to a second for the stand-in to take (and so return) everything sent.
    // A real companion runs at real-time priority; on a shared machine the
    // stand-in can be held up for longer than the latency leaves it, which would
    // make the tests judge the scheduler instead of the plug-in.
    void waitUntilCaughtUp() const
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (1);
        for (auto* s : segments)
            while (s != nullptr && TrymIPC::ringFill (s->sendRing) != 0 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
    JUCE_DECLARE_NON_COPYABLE (CompanionSide)
};

struct PacedRun
{
    juce::AudioPluginInstance& plugin;
    int blockSize;
    int64_t t = 0;
    std::vector<float> outL, outR;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool paced = true;  // false: as fast as the plug-in goes, as an offline render
    // Set while the stand-in runs: each block waits until it has caught up.
    const StandIn* companion = nullptr;
    std::unique_ptr<CompanionSide> companionSide;

    void process (int64_t frames)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (int64_t done = 0; done < frames; done += blockSize)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (ch, i, inputSample (ch, t + i));
            if (companion != nullptr && companion->pid > 0)
            {
                if (companionSide == nullptr)
                    companionSide = std::make_unique<CompanionSide>();
                companionSide->waitUntilCaughtUp();
            }
            plugin.processBlock (buffer, midi);
            for (int i = 0; i < blockSize; ++i)
            {
                outL.push_back (buffer.getSample (0, i));
                outR.push_back (buffer.getSample (1, i));
            }
            t += blockSize;
            if (paced)
            {
                // A host that falls behind drops the lost time rather than racing
                // through blocks faster than real time to catch up.
                const auto due = start + std::chrono::microseconds (t * 1000000 / 44100);
                if (std::chrono::steady_clock::now() > due + std::chrono::microseconds ((int64_t) blockSize * 1000000 / 44100))
                    resync();
                else
                    std::this_thread::sleep_until (due);
            }
        }
    }

    // Pacing restarts from now: a host that has stalled does not race to catch up.
    void resync() { start = std::chrono::steady_clock::now() - std::chrono::microseconds (t * 1000000 / 44100); }

    // Frames [from, to) of the output against the input `delay` samples earlier.
    int64_t mismatches (int64_t from, int64_t to, int64_t delay) const
    {
        int64_t bad = 0;
        for (int64_t i = from; i < to; ++i)
        {
            const float wantL = i >= delay ? inputSample (0, i - delay) : 0.0f;
            const float wantR = i >= delay ? inputSample (1, i - delay) : 0.0f;
            bad += outL[(size_t) i] != wantL || outR[(size_t) i] != wantR;
        }
        return bad;
    }

    bool silent (int64_t from, int64_t to) const
    {
        for (int64_t i = from; i < to; ++i)
            if (outL[(size_t) i] != 0.0f || outR[(size_t) i] != 0.0f)
                return false;
        return true;
    }
};

class EndToEnd : public ::testing::TestWithParam<int> {};

TEST_P (EndToEnd, OutputIsInputDelayedByTheReportedLatency)
{
    const int blockSize = GetParam();
    removeChannels();
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    plugin->setPlayConfigDetails (2, 2, 44100.0, blockSize);
    plugin->prepareToPlay (44100.0, blockSize);
    EXPECT_EQ (plugin->getLatencySamples(), 1024);

    StandIn standIn;
    standIn.start();

    PacedRun run { *plugin, blockSize };
    run.companion = &standIn;
    run.process (44100 / 2);
    const int64_t firstPart = (int64_t) run.outL.size();
    EXPECT_EQ (run.mismatches (0, firstPart, 1024), 0) << "block size " << blockSize;

    // Losing the companion: what was in flight drains, then silence.
    standIn.stop (SIGKILL);
    run.process (44100 / 4);
    const int64_t secondPart = (int64_t) run.outL.size();
    EXPECT_TRUE (run.silent (firstPart + 1024 + blockSize, secondPart)) << "block size " << blockSize;

    // Back again: the stand-in starts afresh and the exact delay returns once the
    // 1,024 samples in flight (silence, or what the old run left in the return
    // ring) have played.
    standIn.start();
    run.resync();
    const int64_t resumeAt = run.t;
    run.process (44100 / 4);
    const int64_t end = (int64_t) run.outL.size();
    EXPECT_EQ (run.mismatches (resumeAt + 1024, end, 1024), 0) << "block size " << blockSize;

    standIn.stop (SIGTERM);
    plugin->releaseResources();
    plugin.reset();
    removeChannels();
}

INSTANTIATE_TEST_SUITE_P (BlockSizes, EndToEnd, ::testing::Values (32, 64, 441, 512, 1024));

//==============================================================================
// Bypass must keep the track in time: the host goes on compensating the reported
// 1,024 samples whether the plug-in is bypassed by its own switch or by the host,
// so a bypassed block must be the input exactly that late, and switching in and
// out mid-stream must never play a stale or missing sample. The stand-in returns
// at half gain, so that the routed and the bypassed signal tell themselves apart:
// routed stretches are the input at half level, bypassed ones and the 1,024
// samples after each (which the companion never heard) the input itself, and both
// exactly 1,024 samples late throughout.
class BypassEndToEnd : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P (BypassEndToEnd, OutputStaysTheInputDelayedByTheLatencyAcrossSwitching)
{
    const auto [hostBypass, blockSize] = GetParam();
    removeChannels();
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    plugin->setPlayConfigDetails (2, 2, 44100.0, blockSize);
    plugin->prepareToPlay (44100.0, blockSize);

    juce::AudioProcessorParameter* bypass = plugin->getBypassParameter();
    if (! hostBypass)
    {
        bypass = nullptr;
        for (auto* p : plugin->getParameters())
            if (p != plugin->getBypassParameter() && p->getName (64) == "Bypass")
                bypass = p;
    }
    ASSERT_NE (bypass, nullptr);

    StandIn standIn;
    standIn.start ("0.5");

    // Stretches in frames, alternately routed and bypassed, starting routed. The
    // hosted instance hands a parameter change over at the next block, so every
    // block lies wholly inside one stretch.
    const int64_t stretches[] = { 11025, 13230, 8820, 4410, 6615, 8820 };
    std::vector<std::pair<int64_t, int64_t>> bypassed; // [from, to) in frames
    PacedRun run { *plugin, blockSize };
    run.companion = &standIn;
    for (size_t s = 0; s < std::size (stretches); ++s)
    {
        const bool on = s % 2 == 1;
        bypass->setValueNotifyingHost (on ? 1.0f : 0.0f);
        const int64_t from = run.t;
        run.process (stretches[s]);
        if (on)
            bypassed.emplace_back (from, run.t);
    }

    int64_t mismatches = 0, first = -1;
    for (int64_t i = 0; i < (int64_t) run.outL.size(); ++i)
    {
        bool dry = false;
        for (const auto& [from, to] : bypassed)
            dry = dry || (i >= from && i < to + 1024);
        const float gain = dry ? 1.0f : 0.5f;
        const float wantL = i >= 1024 ? inputSample (0, i - 1024) * gain : 0.0f;
        const float wantR = i >= 1024 ? inputSample (1, i - 1024) * gain : 0.0f;
        if (run.outL[(size_t) i] != wantL || run.outR[(size_t) i] != wantR)
            if (mismatches++ == 0)
                first = i;
    }
    EXPECT_EQ (mismatches, 0) << (hostBypass ? "host" : "plug-in") << " bypass, block size " << blockSize
                              << ", first at frame " << first;

    standIn.stop (SIGTERM);
    plugin->releaseResources();
    plugin.reset();
    removeChannels();
}

INSTANTIATE_TEST_SUITE_P (SwitchesAndBlockSizes, BypassEndToEnd,
                          ::testing::Combine (::testing::Bool(), ::testing::Values (64, 441)),
                          [] (const auto& info)
                          {
                              return std::string (std::get<0> (info.param) ? "HostBypass" : "PluginBypass")
                                   + "_" + std::to_string (std::get<1> (info.param));
                          });

//==============================================================================
// An offline render, as a host bounces: marked non-real-time and driven as fast
// as the plug-in goes, with the stand-in running as its own process. The bounce
// must hold the companion's answer exactly the reported latency late, whatever
// the block size, and a render must never hang on a companion that is gone.
using Clock = std::chrono::steady_clock;

// As a host prepares an export.
void prepareOffline (juce::AudioPluginInstance& plugin, int blockSize)
{
    plugin.setNonRealtime (true);
    plugin.setPlayConfigDetails (2, 2, 44100.0, blockSize);
    plugin.prepareToPlay (44100.0, blockSize);
}

std::unique_ptr<juce::AudioPluginInstance> offlinePlugin (int blockSize)
{
    auto plugin = loadPlugin();
    if (plugin != nullptr)
        prepareOffline (*plugin, blockSize);
    return plugin;
}

double secondsSince (Clock::time_point start) { return std::chrono::duration<double> (Clock::now() - start).count(); }

class OfflineRender : public ::testing::TestWithParam<int> {};

TEST_P (OfflineRender, TheBounceIsTheInputExactlyTheLatencyLate)
{
    const int blockSize = GetParam();
    removeChannels();
    auto plugin = offlinePlugin (blockSize);
    ASSERT_NE (plugin, nullptr);
    StandIn standIn;
    standIn.start();
    // An export starts with a preparation while the companion is already running.
    plugin->prepareToPlay (44100.0, blockSize);

    PacedRun run { *plugin, blockSize };
    run.paced = false;
    const auto start = Clock::now();
    run.process (20 * 44100);
    const double took = secondsSince (start);
    const int64_t rendered = (int64_t) run.outL.size();

    EXPECT_EQ (run.mismatches (0, rendered, 1024), 0) << "block size " << blockSize;
    RecordProperty ("render_seconds", std::to_string (took));
    std::printf ("offline render of 20 s at %d-frame blocks with the stand-in: %.2f s (%.0fx real time)\n",
                 blockSize, took, 20.0 / took);

    standIn.stop (SIGTERM);
    plugin.reset();
    removeChannels();
}

INSTANTIATE_TEST_SUITE_P (BlockSizes, OfflineRender, ::testing::Values (64, 512, 1024, 4096, 8192));

// Ardour starts an export without preparing the plug-in again: the render simply
// follows real-time playback. What the real-time blocks left in flight (a whole
// block with the stand-in at 4,096-frame blocks) must not stay in the render.
TEST (OfflineRender, AfterRealTimePlaybackWithoutAPreparationIsExactToo)
{
    constexpr int blockSize = 4096;
    removeChannels();
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    plugin->setPlayConfigDetails (2, 2, 44100.0, blockSize);
    plugin->prepareToPlay (44100.0, blockSize);
    StandIn standIn;
    standIn.start();

    PacedRun run { *plugin, blockSize };
    run.process (44100);
    plugin->setNonRealtime (true);
    run.paced = false;
    const int64_t renderStart = run.t;
    run.process (10 * 44100);

    // The render's first latency's worth is the companion's silence: its rings
    // start empty, as after a preparation.
    EXPECT_EQ (run.mismatches (renderStart + 1024, (int64_t) run.outL.size(), 1024), 0);

    standIn.stop (SIGTERM);
    plugin.reset();
    removeChannels();
}

TEST (OfflineRenderWithoutCompanion, NeverHangs)
{
    removeChannels();
    auto plugin = offlinePlugin (512);
    ASSERT_NE (plugin, nullptr);

    // No companion at all: no waiting. The bounds are far from both outcomes: a
    // render that waited at every block would take a second per block.
    PacedRun alone { *plugin, 512 };
    alone.paced = false;
    auto start = Clock::now();
    alone.process (20 * 44100);
    const double withoutCompanion = secondsSince (start);
    EXPECT_LT (withoutCompanion, 10.0);
    EXPECT_TRUE (alone.silent (0, (int64_t) alone.outL.size())) << "nothing answers, so the bounce is silent";

    // The companion dies mid-render: the render finishes all the same.
    StandIn standIn;
    standIn.start();
    plugin->prepareToPlay (44100.0, 512);
    PacedRun run { *plugin, 512 };
    run.paced = false;
    start = Clock::now();
    run.process (5 * 44100);
    standIn.stop (SIGKILL);
    run.process (15 * 44100);
    const double dying = secondsSince (start);
    EXPECT_LT (dying, 30.0);
    EXPECT_EQ (run.mismatches (0, 5 * 44100, 1024), 0) << "exact while the companion answered";
    std::printf ("offline render of 20 s at 512: %.2f s without a companion, %.2f s with one killed after 5 s\n",
                 withoutCompanion, dying);

    plugin.reset();
    removeChannels();
}

//==============================================================================
// Whole projects rendered offline as hosts export them: instances built, restored
// and prepared in the host's order, and rendered at once, on the message thread
// or on a thread of its own.
juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* p : plugin.getParameters())
        if (p->getName (64) == name)
            return p;
    return nullptr;
}

// The channel parameters' normalised values: 1 to 64, and 65 for none.
void setChannel (juce::AudioPluginInstance& plugin, const juce::String& name, int channel)
{
    if (auto* p = parameterNamed (plugin, name))
        p->setValueNotifyingHost ((float) (channel - 1) / 64.0f);
}

constexpr int none = 65;

// A saved project's state for an instance on these channels, made the way a user
// makes one: parameters moved, a block played, the state saved.
juce::MemoryBlock savedState (int sl, int sr, int rl, int rr)
{
    auto plugin = loadPlugin();
    if (plugin == nullptr)
        return {};
    plugin->setPlayConfigDetails (2, 2, 44100.0, 64);
    plugin->prepareToPlay (44100.0, 64);
    setChannel (*plugin, "Send L", sl);
    setChannel (*plugin, "Send R", sr);
    setChannel (*plugin, "Return L", rl);
    setChannel (*plugin, "Return R", rr);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    buffer.clear();
    plugin->processBlock (buffer, midi);
    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    return state;
}

// Blocks of several instances rendered in turn, each as a host's graph runs them.
struct OfflineTracks
{
    std::vector<juce::AudioPluginInstance*> plugins;
    int blockSize = 512;
    int64_t t = 0;
    std::vector<std::vector<float>> outL, outR;

    void render (int blocks)
    {
        outL.resize (plugins.size());
        outR.resize (plugins.size());
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (int block = 0; block < blocks; ++block, t += blockSize)
            for (size_t k = 0; k < plugins.size(); ++k)
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (ch, i, inputSample (ch, t + i));
                plugins[k]->processBlock (buffer, midi);
                for (int i = 0; i < blockSize; ++i)
                {
                    outL[k].push_back (buffer.getSample (0, i));
                    outR[k].push_back (buffer.getSample (1, i));
                }
            }
    }

    // Frames of track k that are not the input exactly the latency late (on the
    // sides given, swapped when asked).
    int64_t mismatches (size_t k, int64_t from = 0) const
    {
        int64_t bad = 0;
        for (int64_t i = from; i < (int64_t) outL[k].size(); ++i)
        {
            bad += outL[k][(size_t) i] != (i >= 1024 ? inputSample (0, i - 1024) : 0.0f);
            bad += outR[k][(size_t) i] != (i >= 1024 ? inputSample (1, i - 1024) : 0.0f);
        }
        return bad;
    }
};

// A companion that is a plain delay line: the latency's silence first, then
// every frame sent, in passes a millisecond apart, so a render that does not wait
// for it outruns it. Unlike the stand-in it never trims what is in flight, so a
// return pulled by one track and a send pushed by another cannot confuse it.
struct DelayLineCompanion
{
    explicit DelayLineCompanion (std::vector<int> channels)
    {
        for (int ch : channels)
            segments.push_back (TrymIPC::openExistingChannel (ch, true));
        for (auto* s : segments)
            if (s != nullptr)
            {
                const std::vector<float> silence (1024, 0.0f);
                const float* src[1] = { silence.data() };
                TrymIPC::ringPush (s->returnRing, src, 1024, 0);
            }
        // [companion thread]
        worker = std::thread ([this]
        {
            std::vector<float> frames (TrymIPC::RING_CAPACITY);
            while (! stop.load())
            {
                for (auto* s : segments)
                {
                    if (s == nullptr)
                        continue;
                    const uint32_t sent = TrymIPC::ringFill (s->sendRing);
                    if (sent > 0 && sent <= TrymIPC::RING_CAPACITY && TrymIPC::ringPull (s->sendRing, frames.data(), (int) sent))
                    {
                        const float* src[1] = { frames.data() };
                        TrymIPC::ringPush (s->returnRing, src, (int) sent, 0);
                    }
                    s->heartbeat.store (1);
                }
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });
    }
    ~DelayLineCompanion()
    {
        stop.store (true);
        worker.join();
        for (auto* s : segments)
            TrymIPC::unmapChannel (s);
    }
    std::vector<TrymIPC::ChannelSegment*> segments;
    std::atomic<bool> stop { false };   // written: test thread / read: companion thread
    std::thread worker;
};

// One track sends, another takes the return. The return-only track has no send of
// its own to hear the companion on; it must still wait for its answer.
TEST (ProjectRender, AReturnOnlyTrackBesideASendOnlyTrackIsExact)
{
    for (const bool returnFirst : { false, true })
    {
        SCOPED_TRACE (returnFirst ? "the return-only track first in each block" : "the send-only track first");
        removeChannels();
        const auto sendOnly = savedState (1, 2, none, none), returnOnly = savedState (none, none, 1, 2);
        auto sender = loadPlugin(), receiver = loadPlugin();
        ASSERT_TRUE (sender != nullptr && receiver != nullptr);
        sender->setStateInformation (sendOnly.getData(), (int) sendOnly.getSize());
        receiver->setStateInformation (returnOnly.getData(), (int) returnOnly.getSize());
        for (auto* p : { sender.get(), receiver.get() })
            prepareOffline (*p, 512);
        DelayLineCompanion companion ({ 1, 2 });

        OfflineTracks tracks;
        tracks.plugins = returnFirst ? std::vector<juce::AudioPluginInstance*> { receiver.get(), sender.get() }
                                     : std::vector<juce::AudioPluginInstance*> { sender.get(), receiver.get() };
        tracks.render (4 * 44100 / 512);
        EXPECT_EQ (tracks.mismatches (returnFirst ? 0 : 1), 0) << "the return-only track's bounce";

        sender.reset();
        receiver.reset();
    }
    removeChannels();
}

// A project opened and exported at once: whichever instance the host builds,
// restores and prepares first, each renders on its own channels from the first
// sample, whether the host renders on the message thread or on its own.
TEST (ProjectRender, OpenedAndExportedAtOnceEveryTrackIsExact)
{
    const auto onThreeFour = savedState (3, 4, 3, 4), onOneTwo = savedState (1, 2, 1, 2);
    for (const bool otherBuiltFirst : { true, false })
        for (const bool renderOnMessageThread : { true, false })
        {
            SCOPED_TRACE (::testing::Message() << (otherBuiltFirst ? "the 3/4 track built first" : "the 1/2 track built first")
                                               << (renderOnMessageThread ? ", render on the message thread" : ", render on its own thread"));
            removeChannels();
            std::unique_ptr<juce::AudioPluginInstance> a, b;   // a restored to 3/4, b to 1/2
            if (otherBuiltFirst) { a = loadPlugin(); b = loadPlugin(); }
            else                 { b = loadPlugin(); a = loadPlugin(); }
            ASSERT_TRUE (a != nullptr && b != nullptr);
            a->setStateInformation (onThreeFour.getData(), (int) onThreeFour.getSize());
            b->setStateInformation (onOneTwo.getData(), (int) onOneTwo.getSize());
            for (auto* p : { b.get(), a.get() })
                prepareOffline (*p, 512);
            StandIn standIn;
            standIn.start ("1", { "1", "2", "3", "4" });

            OfflineTracks tracks;
            tracks.plugins = { a.get(), b.get() };
            const int blocks = 3 * 44100 / 512;
            if (renderOnMessageThread)
                tracks.render (blocks);
            else
            {
                std::atomic<bool> done { false };
                std::thread renderer ([&] { tracks.render (blocks); done.store (true); });
                // The message loop runs meanwhile, timers and all, as in a host.
                while (! done.load())
                    if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
                        std::this_thread::sleep_for (std::chrono::milliseconds (1));
                renderer.join();
            }
            EXPECT_EQ (tracks.mismatches (0), 0) << "the 3/4 track";
            EXPECT_EQ (tracks.mismatches (1), 0) << "the 1/2 track";

            standIn.stop (SIGTERM);
            a.reset();
            b.reset();
        }
    removeChannels();
}

// A channel switch automated mid-render lands at its block, not when a timer
// gets round to it: Return L moved onto channel 2 plays the right input from
// that block on, exactly the latency late.
TEST (ProjectRender, AnAutomatedChannelSwitchLandsAtItsBlock)
{
    removeChannels();
    auto plugin = offlinePlugin (512);
    ASSERT_NE (plugin, nullptr);
    StandIn standIn;
    standIn.start();
    plugin->prepareToPlay (44100.0, 512);

    OfflineTracks tracks;
    tracks.plugins = { plugin.get() };
    tracks.render (100);
    setChannel (*plugin, "Return L", 2);
    tracks.render (200);

    int64_t bad = 0, first = -1;
    for (int64_t i = 0; i < (int64_t) tracks.outL[0].size(); ++i)
    {
        const int side = i >= 100 * 512 ? 1 : 0;
        const bool wrong = tracks.outL[0][(size_t) i] != (i >= 1024 ? inputSample (side, i - 1024) : 0.0f)
                           || tracks.outR[0][(size_t) i] != (i >= 1024 ? inputSample (1, i - 1024) : 0.0f);
        if (wrong && bad++ == 0)
            first = i;
    }
    EXPECT_EQ (bad, 0) << "first wrong at frame " << first << ", the switch at " << 100 * 512
                       << (first >= 0 ? ": left " + std::to_string (tracks.outL[0][(size_t) first]) + " right "
                                            + std::to_string (tracks.outR[0][(size_t) first]) + ", want "
                                            + std::to_string (inputSample (1, first - 1024)) : std::string());

    standIn.stop (SIGTERM);
    plugin.reset();
    removeChannels();
}

//==============================================================================
// Two tracks left on the default channels: the second waits, silent, and sends
// nothing, while the first plays exactly the latency late through the stand-in;
// the stand-in's status shows the roles claimed.
TEST (TwoTracks, TheSecondOnTheSameChannelsWaitsAndTheFirstKeepsItsTiming)
{
    removeChannels();
    auto first = loadPlugin();
    auto second = loadPlugin();
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    for (auto* p : { first.get(), second.get() })
    {
        p->setPlayConfigDetails (2, 2, 44100.0, 256);
        p->prepareToPlay (44100.0, 256);
    }

    std::string status;
    {
        const std::string command = linkToolPath.toStdString() + " status";
        FILE* pipe = ::popen (command.c_str(), "r");
        ASSERT_NE (pipe, nullptr);
        char line[512];
        while (std::fgets (line, sizeof (line), pipe) != nullptr)
            status += line;
        ::pclose (pipe);
    }
    EXPECT_NE (status.find ("ch 01"), std::string::npos) << status;
    EXPECT_NE (status.find ("send claimed  return claimed"), std::string::npos) << status;

    StandIn standIn;
    standIn.start();

    PacedRun a { *first, 256 }, b { *second, 256 };
    a.companion = &standIn;
    const int64_t frames = 44100 / 2;
    while (a.t < frames)
    {
        a.process (256);
        b.process (256);
    }
    EXPECT_EQ (a.mismatches (0, a.t, 1024), 0);
    EXPECT_TRUE (b.silent (0, b.t));

    standIn.stop (SIGTERM);
    second.reset();
    first.reset();
    removeChannels();
}
} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: host_tests PATH_TO_VST3_BUNDLE PATH_TO_HALVO_LINK\n");
        return 2;
    }
    bundlePath = argv[1];
    linkToolPath = argv[2];
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
