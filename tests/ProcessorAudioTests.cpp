// Guards the audio callback's routing: what reaches each output channel in every
// send/return case, the four published levels, the heartbeat poll, preparation,
// reconnection while playing and teardown. Expected outputs are the hand-made
// input and return signals themselves, never values computed by the processor.

#include "ProcessorTestSupport.h"

#include <future>

using namespace halvo_test;

namespace
{
constexpr float inPeak0 = 0.8f, inPeak1 = 0.3f, retPeakL = 0.6f, retPeakR = 0.4f;

enum class Src { in0, in1, retL, retR, silence };

struct AudioCase
{
    const char* label;
    int channels;           // buffer channels
    bool prepare;
    int preparedBlock;      // block size announced to prepareToPlay
    bool bypass, mono;
    int sl, sr, rl, rr;     // channel parameters
    bool leftWaiting, rightWaiting; // a whole block waits in the return ring
    Src out0, out1;
    float inL, inR, outL, outR;     // published levels afterwards
};

constexpr int n = 128;
constexpr int off = TrymIPC::CHANNEL_OFF;

const AudioCase audioCases[] = {
    // label                         ch prep  blk   byp    mono   sl sr rl rr  L      R      out0        out1        inL      inR      outL      outR
    { "not prepared",                2, false, n,  false, false, 3, 4, 3, 4, true,  true,  Src::in0,  Src::in1,  0,       0,       0,        0 },
    // Bypass plays the input 1,024 samples late; right after preparation that is the silence before it.
    { "bypass",                      2, true,  n,  true,  false, 3, 4, 3, 4, true,  true,  Src::silence, Src::silence, inPeak0, inPeak1, 0,   0 },
    { "nothing mapped",              2, true,  n,  false, false, off, off, off, off, false, false, Src::silence, Src::silence, inPeak0, inPeak1, 0, 0 },
    { "mono, left waiting",          2, true,  n,  false, true,  3, 4, 3, 4, true,  true,  Src::retL, Src::silence, inPeak0, inPeak1, retPeakL, 0 },
    { "mono, left missing",          2, true,  n,  false, true,  3, 4, 3, 4, false, true,  Src::silence, Src::silence, inPeak0, inPeak1, 0, 0 },
    { "shared, waiting",             2, true,  n,  false, false, 3, 4, 3, 3, true,  false, Src::retL, Src::retL, inPeak0, inPeak1, retPeakL, retPeakL },
    { "shared, missing",             2, true,  n,  false, false, 3, 4, 3, 3, false, false, Src::silence, Src::silence, inPeak0, inPeak1, 0, 0 },
    { "split, both",                 2, true,  n,  false, false, 3, 4, 3, 4, true,  true,  Src::retL, Src::retR, inPeak0, inPeak1, retPeakL, retPeakR },
    // A side that is not waiting holds half a block: it is late, not absent, so
    // the other side waits for it rather than running a block ahead for good.
    { "split, right late",           2, true,  n,  false, false, 3, 4, 3, 4, true,  false, Src::silence, Src::silence, inPeak0, inPeak1, 0, 0 },
    { "split, left late",            2, true,  n,  false, false, 3, 4, 3, 4, false, true,  Src::silence, Src::silence, inPeak0, inPeak1, 0, 0 },
    { "split, neither",              2, true,  n,  false, false, 3, 4, 3, 4, false, false, Src::silence, Src::silence, inPeak0, inPeak1, 0, 0 },
    { "split, right off",            2, true,  n,  false, false, 3, 4, 3, off, true, false, Src::retL, Src::silence, inPeak0, inPeak1, retPeakL, 0 },
    { "1ch bypass",                  1, true,  n,  true,  false, 3, 4, 3, 4, true,  true,  Src::silence, Src::silence, inPeak0, inPeak0, 0,   0 },
    { "1ch mono",                    1, true,  n,  false, true,  3, 4, 3, 4, true,  true,  Src::retL, Src::retL, inPeak0, inPeak0, retPeakL, retPeakL },
    { "1ch shared",                  1, true,  n,  false, false, 3, 4, 3, 3, true,  false, Src::retL, Src::retL, inPeak0, inPeak0, retPeakL, retPeakL },
    { "1ch split, scratch, both",    1, true,  n,  false, false, 3, 4, 3, 4, true,  true,  Src::retL, Src::retL, inPeak0, inPeak0, retPeakL, retPeakL },
    { "1ch split, scratch, right",   1, true,  n,  false, false, 3, 4, 3, 4, false, true,  Src::silence, Src::silence, inPeak0, inPeak0, 0, 0 },
    // A block larger than the host announced: the right return still goes to scratch, never onto the only output.
    { "1ch split, over size, both",  1, true,  64, false, false, 3, 4, 3, 4, true,  true,  Src::retL, Src::retL, inPeak0, inPeak0, retPeakL, retPeakL },
    { "1ch split, over size, late",  1, true,  64, false, false, 3, 4, 3, 4, true,  false, Src::silence, Src::silence, inPeak0, inPeak0, 0, 0 },
    { "1ch split, over size, right", 1, true,  64, false, false, 3, 4, 3, 4, false, true,  Src::silence, Src::silence, inPeak0, inPeak0, 0, 0 },
};

void PrintTo (const AudioCase& c, std::ostream* os) { *os << c.label; }

class AudioTable : public ::testing::TestWithParam<AudioCase> {};

TEST_P (AudioTable, OutputAndLevelsFollowTheCase)
{
    const auto& c = GetParam();
    ScopedChannels cleanup { 1, 2, 3, 4 };

    HalvoHostProcessor p;
    setParam (p, "bypass", c.bypass ? 1.0f : 0.0f);
    setParam (p, "mono", c.mono ? 1.0f : 0.0f);
    setChannels (p, c.sl, c.sr, c.rl, c.rr);
    if (c.prepare)
        p.prepareToPlay (48000.0, c.preparedBlock);

    const auto in0 = ramp (n, inPeak0, 0.1f), in1 = ramp (n, inPeak1, 1.7f);
    const auto rl = ramp (n, retPeakL, 2.9f), rr = ramp (n, retPeakR, 4.1f);
    const auto half = ramp (n / 2, 0.9f, 0.0f);

    CompanionView ch3 (3), ch4 (4);
    if (c.prepare)
    {
        // A side that is not waiting still holds half a block, which must stay put.
        if (ch3)
            ch3.pushReturn (c.leftWaiting ? rl : half);
        if (ch4 && c.rl != c.rr)
            ch4.pushReturn (c.rightWaiting ? rr : half);
    }

    juce::AudioBuffer<float> buffer (c.channels, n);
    fillBuffer (buffer, 0, in0);
    if (c.channels > 1)
        fillBuffer (buffer, 1, in1);

    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);

    auto expectedFor = [&] (Src s, int i)
    {
        switch (s)
        {
            case Src::in0: return in0[(size_t) i];
            case Src::in1: return in1[(size_t) i];
            case Src::retL: return rl[(size_t) i];
            case Src::retR: return rr[(size_t) i];
            case Src::silence: break;
        }
        return 0.0f;
    };

    for (int i = 0; i < n; ++i)
    {
        ASSERT_EQ (buffer.getSample (0, i), expectedFor (c.out0, i)) << "channel 0 frame " << i;
        if (c.channels > 1)
            ASSERT_EQ (buffer.getSample (1, i), expectedFor (c.out1, i)) << "channel 1 frame " << i;
    }

    EXPECT_FLOAT_EQ (p.inputPeakL.load(), c.inL);
    EXPECT_FLOAT_EQ (p.inputPeakR.load(), c.inR);
    EXPECT_FLOAT_EQ (p.outputPeakL.load(), c.outL);
    EXPECT_FLOAT_EQ (p.outputPeakR.load(), c.outR);

    if (c.prepare && ! c.leftWaiting && ch3)
        EXPECT_EQ (TrymIPC::ringFill (ch3->returnRing), (uint32_t) n / 2) << "a short return stays in its ring";
}

INSTANTIATE_TEST_SUITE_P (Cases, AudioTable, ::testing::ValuesIn (audioCases),
                          [] (const auto& info)
                          {
                              std::string s = info.param.label;
                              for (auto& ch : s) if (! std::isalnum ((unsigned char) ch)) ch = '_';
                              return s;
                          });

//==============================================================================
struct Fixture
{
    // Connected as by a first timer tick, as in a host, where the message loop
    // runs long before anything plays.
    explicit Fixture (std::initializer_list<int> channels) : cleanup (channels) { p.timerCallback(); }
    ScopedChannels cleanup;
    HalvoHostProcessor p;
    juce::MidiBuffer midi;

    void run (int blocks, int channels = 2, int frames = 64)
    {
        juce::AudioBuffer<float> buffer (channels, frames);
        for (int b = 0; b < blocks; ++b)
        {
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < frames; ++i)
                    buffer.setSample (ch, i, 0.1f);
            p.processBlock (buffer, midi);
        }
    }
};

TEST (Sending, StereoMonoAndSharedSendsReachTheirRings)
{
    const struct { const char* label; bool mono; int channels; int sl, sr; uint32_t fill1, fill2; } cases[] = {
        { "stereo on 1 and 2", false, 2, 1, 2, 64, 64 },
        { "mono sends left only", true, 2, 1, 2, 64, 0 },
        { "both sends on one channel go once", false, 2, 1, 1, 64, 0 },
        { "one-channel buffer feeds both", false, 1, 1, 2, 64, 64 },
        { "send left off", false, 2, off, 2, 0, 64 },
    };
    for (const auto& c : cases)
    {
        Fixture f { 1, 2 };
        setParam (f.p, "mono", c.mono ? 1.0f : 0.0f);
        setChannels (f.p, c.sl, c.sr, 1, 2);
        f.p.prepareToPlay (48000.0, 64);
        f.run (1, c.channels);
        CompanionView ch1 (1), ch2 (2);
        EXPECT_EQ (TrymIPC::ringFill (ch1->sendRing), c.fill1) << c.label;
        EXPECT_EQ (TrymIPC::ringFill (ch2->sendRing), c.fill2) << c.label;
        EXPECT_EQ (Access::conn (f.p, sendR).segment.load() == nullptr, c.mono) << c.label << ": Mono lets go of the right send";
        if (c.fill1 > 0)
            EXPECT_EQ (ch1->sendRing.planes[1][ch1->sendRing.readIndex.load() & 0xFFFF], 0.1f) << c.label;
    }
}

TEST (Sending, AFullSendRingDropsWholeBlocks)
{
    Fixture f { 1, 2 };
    f.p.prepareToPlay (48000.0, 1000);
    f.run (70, 2, 1000); // nobody consumes: 65 blocks fit, the rest are dropped
    CompanionView ch1 (1);
    EXPECT_EQ (TrymIPC::ringFill (ch1->sendRing), 65000u);
}

// At 4,096-frame blocks a hundred blocks last 8.5 s: the window used to stay
// yellow that long after the companion started beating.
TEST (Heartbeat, ShowsTheCompanionAtItsFirstBeatAndLosesItAtAPollWithout)
{
    Fixture f { 1, 2 };
    f.p.prepareToPlay (48000.0, 64);
    CompanionView ch1 (1), ch2 (2);

    f.run (150);
    EXPECT_FALSE (f.p.appConnected.load());
    ch1->heartbeat.store (7);
    f.run (1);
    EXPECT_TRUE (f.p.appConnected.load()) << "not shown at the first block after the beat";
    EXPECT_EQ (ch1->heartbeat.load(), 7u) << "only the poll consumes the word";
    f.run (49);
    EXPECT_EQ (ch1->heartbeat.load(), 0u) << "the hundredth block's poll clears the word";
    EXPECT_TRUE (f.p.appConnected.load());
    f.run (99);
    EXPECT_TRUE (f.p.appConnected.load()) << "lost before the next poll, though the companion owes no beat yet";
    f.run (1);
    EXPECT_FALSE (f.p.appConnected.load()) << "a companion that stopped is lost at the next poll";

    // With send left off the poll falls on send right's channel.
    setChannels (f.p, off, 2, 1, 2);
    f.p.prepareToPlay (48000.0, 64);
    ch1->heartbeat.store (5);
    ch2->heartbeat.store (9);
    f.run (100);
    EXPECT_TRUE (f.p.appConnected.load());
    EXPECT_EQ (ch2->heartbeat.load(), 0u);
    EXPECT_EQ (ch1->heartbeat.load(), 5u);

    // With only returns mapped nothing answers.
    setChannels (f.p, off, off, 1, 2);
    f.p.prepareToPlay (48000.0, 64);
    ch1->heartbeat.store (5);
    f.run (100);
    EXPECT_FALSE (f.p.appConnected.load());
}

TEST (Heartbeat, BlocksThatEndEarlyAreNotCounted)
{
    Fixture f { 1, 2 };
    f.p.prepareToPlay (48000.0, 64);
    CompanionView ch1 (1);
    ch1->heartbeat.store (1);
    setParam (f.p, "bypass", 1.0f);
    f.run (150);
    EXPECT_FALSE (f.p.appConnected.load());
    EXPECT_EQ (ch1->pluginActive.load(), 0u) << "bypassed blocks do not claim the channel";
    setParam (f.p, "bypass", 0.0f);
    f.run (100);
    EXPECT_TRUE (f.p.appConnected.load());
    EXPECT_EQ (ch1->pluginActive.load(), 1u);
}

//==============================================================================
struct LatencyListener final : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override { latencyNotices += d.latencyChanged ? 1 : 0; }
    int latencyNotices = 0;
};

TEST (Preparation, RefusedAndAcceptedBlockSizes)
{
    const struct { int blockSize; bool accepted; } cases[] = {
        // Above what the rings carry is still taken: refusing it would leave the
        // latency reported and play the input through, 1,024 samples early.
        { 0, false }, { -1, false }, { 1, true }, { 65536, true }, { 65537, true }, { 1 << 20, true },
    };
    for (const auto& c : cases)
    {
        Fixture f { 1, 2 };
        f.p.prepareToPlay (48000.0, 256);   // an earlier success
        CompanionView ch1 (1);
        f.p.prepareToPlay (44100.0, c.blockSize);

        EXPECT_EQ (Access::prepared (f.p), c.accepted) << c.blockSize;
        EXPECT_EQ (Access::scratchSize (f.p), (int) TrymIPC::RING_CAPACITY) << "sized once, for any block";
        EXPECT_EQ (f.p.getLatencySamples(), 1024);
        EXPECT_EQ (ch1->sampleRate.load(), c.accepted ? 44100u : 48000u) << c.blockSize;
        EXPECT_EQ (ch1->blockSize.load(), c.accepted ? c.blockSize : 256) << c.blockSize;

        juce::AudioBuffer<float> buffer (2, 32);
        buffer.clear();
        buffer.setSample (1, 3, 0.5f);
        f.p.processBlock (buffer, f.midi);
        EXPECT_EQ (buffer.getSample (1, 3), 0.0f) << "the latency stays reported, so nothing passes through early";

        // Bypassed: an accepted preparation delays the input like any other, a
        // refused one stays silent.
        setParam (f.p, "bypass", 1.0f);
        buffer.setSample (1, 3, 0.5f);
        f.p.processBlock (buffer, f.midi);
        EXPECT_EQ (buffer.getSample (1, 3), 0.0f) << c.blockSize;
    }

    // Never prepared with success, nothing reported: the input passes through.
    Fixture fresh { 1, 2 };
    fresh.p.prepareToPlay (48000.0, 0);
    EXPECT_EQ (fresh.p.getLatencySamples(), 0);
    juce::AudioBuffer<float> buffer (2, 32);
    buffer.clear();
    buffer.setSample (1, 3, 0.5f);
    fresh.p.processBlock (buffer, fresh.midi);
    EXPECT_EQ (buffer.getSample (1, 3), 0.5f);
}

// A host may prepare again from inside its latency notice; preparation must not
// be holding its own lock when it gives that notice, or the host deadlocks.
struct PreparesAgainOnLatencyNotice final : juce::AudioProcessorListener
{
    explicit PreparesAgainOnLatencyNotice (HalvoHostProcessor& proc) : p (proc) {}
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override
    {
        if (d.latencyChanged && nested++ == 0)
            p.prepareToPlay (48000.0, 256);
    }
    HalvoHostProcessor& p;
    int nested = 0;
};

TEST (Preparation, AHostThatPreparesFromItsLatencyNoticeDoesNotDeadlock)
{
    Fixture f { 1, 2 };
    PreparesAgainOnLatencyNotice listener (f.p);
    f.p.addListener (&listener);

    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread host ([&f, done] { f.p.prepareToPlay (44100.0, 512); done->set_value(); });
    if (finished.wait_for (std::chrono::seconds (10)) != std::future_status::ready)
    {
        host.detach();
        FAIL() << "preparation deadlocked on its own latency notice";
    }
    host.join();
    f.p.removeListener (&listener);

    EXPECT_EQ (listener.nested, 1);
    EXPECT_TRUE (Access::prepared (f.p));
    CompanionView ch1 (1);
    EXPECT_EQ (ch1->sampleRate.load(), 44100u) << "the outer preparation finishes last";
}

TEST (Preparation, WritesHeadersFlushesRingsAndReportsLatencyOnce)
{
    Fixture f { 1, 2 };
    LatencyListener listener;
    f.p.addListener (&listener);
    CompanionView ch1 (1), ch2 (2);
    for (auto* v : { &ch1, &ch2 })
    {
        (*v)->sendRing.readIndex.store (100);
        (*v)->sendRing.writeIndex.store (500);
        (*v)->returnRing.readIndex.store (100);
        (*v)->returnRing.writeIndex.store (900);
    }

    f.p.prepareToPlay (44100.5, 512);
    for (auto* v : { &ch1, &ch2 })
    {
        EXPECT_EQ ((*v)->sampleRate.load(), 44100u);
        EXPECT_EQ ((*v)->blockSize.load(), 512);
        EXPECT_EQ ((*v)->sendRing.writeIndex.load(), 100u) << "producer flush";
        EXPECT_EQ ((*v)->returnRing.readIndex.load(), 900u) << "consumer flush";
    }
    EXPECT_EQ (f.p.getLatencySamples(), 1024);
    f.p.prepareToPlay (44100.0, 512);
    EXPECT_EQ (listener.latencyNotices, 1);
    f.p.removeListener (&listener);
}

TEST (Preparation, FollowsTheChannelParameters)
{
    Fixture f { 1, 2, 9 };
    setChannels (f.p, 9, 2, 1, off);
    f.p.prepareToPlay (48000.0, 64);
    EXPECT_EQ (Access::conn (f.p, sendL).channel.load(), 9);
    EXPECT_NE (Access::conn (f.p, sendL).segment.load(), nullptr);
    EXPECT_EQ (Access::conn (f.p, retR).channel.load(), 0);
    EXPECT_EQ (Access::conn (f.p, retR).segment.load(), nullptr);
    CompanionView ch9 (9);
    EXPECT_EQ (ch9->sampleRate.load(), 48000u);
}

TEST (Reconnection, MovingSendLeftWhilePlaying)
{
    Fixture f { 1, 2, 5 };
    f.p.prepareToPlay (48000.0, 64);
    CompanionView ch1 (1);
    f.run (1);
    EXPECT_EQ (ch1->pluginActive.load(), 1u);

    f.p.timerCallback();
    EXPECT_EQ (Access::conn (f.p, sendL).channel.load(), 1) << "a tick with nothing posted changes nothing";

    // The timer follows the parameter itself: no block needs to run first.
    setParam (f.p, "send_l", 5.0f);
    f.p.timerCallback();

    EXPECT_EQ (Access::conn (f.p, sendL).channel.load(), 5);
    EXPECT_NE (Access::conn (f.p, sendL).segment.load(), nullptr);
    EXPECT_EQ (ch1->pluginActive.load(), 0u) << "the old mapping lets go of channel 1";
    CompanionView ch5 (5);
    ASSERT_TRUE (ch5);
    EXPECT_EQ (ch5->channel.load(), 5);
    EXPECT_EQ (ch5->sampleRate.load(), 48000u) << "a channel taken after preparation gets the stream's format";
    EXPECT_EQ (ch5->blockSize.load(), 64);

    f.run (1);
    EXPECT_EQ (ch1->pluginActive.load(), 1u) << "return left still uses channel 1";
    EXPECT_EQ (TrymIPC::ringFill (ch5->sendRing), 64u);
}

TEST (Reconnection, AMovedSendJudgesSpaceByItsNewRing)
{
    // Channel 5's send ring has room for 100 frames only. What the send learnt
    // about channel 1's ring (empty, read index 0) must not be used for it: by
    // channel 1's figures a 512-frame block would fit and overwrite unread audio.
    Fixture f { 1, 2, 5 };
    auto* ch5 = TrymIPC::openChannelForPlugin (5);
    ASSERT_NE (ch5, nullptr);
    ch5->sendRing.writeIndex.store (5000);
    ch5->sendRing.readIndex.store (5000 + 100 - TrymIPC::RING_CAPACITY);
    TrymIPC::unmapChannel (ch5);

    f.p.prepareToPlay (48000.0, 512);
    f.run (1, 2, 512);
    setParam (f.p, "send_l", 5.0f);
    f.run (1, 2, 512);
    f.p.timerCallback();
    ASSERT_EQ (Access::conn (f.p, sendL).channel.load(), 5);

    f.run (3, 2, 512);
    CompanionView view (5);
    EXPECT_EQ (view->sendRing.writeIndex.load(), 5000u) << "a block that does not fit is dropped whole";

    // Once the companion reads, the same send takes blocks again.
    view->sendRing.readIndex.store (5000);
    f.run (1, 2, 512);
    EXPECT_EQ (view->sendRing.writeIndex.load(), 5512u);
}

TEST (Reconnection, AChannelParameterAtOffLeavesTheRoleAloneAndTeardownLetsGo)
{
    ScopedChannels cleanup { 1, 2 };
    auto p = std::make_unique<HalvoHostProcessor>();
    setChannels (*p, 1, 2, 1, off);
    p->prepareToPlay (48000.0, 64);

    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    for (int i = 0; i < 3; ++i)
    {
        buffer.clear();
        p->processBlock (buffer, midi);
        p->timerCallback();
        EXPECT_EQ (Access::conn (*p, retR).segment.load(), nullptr);
        EXPECT_EQ (Access::conn (*p, retR).channel.load(), 0);
    }

    CompanionView ch1 (1), ch2 (2);
    p->processBlock (buffer, midi);
    EXPECT_EQ (ch1->pluginActive.load(), 1u);
    EXPECT_EQ (ch2->pluginActive.load(), 1u);

    p.reset();
    EXPECT_EQ (ch1->pluginActive.load(), 0u);
    EXPECT_EQ (ch2->pluginActive.load(), 0u);
}

TEST (Blocks, OversizedEmptyAndZeroLengthBlocksAreSafe)
{
    Fixture f { 1, 2 };
    f.p.prepareToPlay (48000.0, 512);
    CompanionView ch1 (1), ch2 (2);
    ch1.pushReturn (std::vector<float> (1024, 0.5f));
    const uint32_t sendW = ch1->sendRing.writeIndex.load(), retR = ch1->returnRing.readIndex.load();

    // Longer than a ring holds: silence, and no index moves.
    juce::AudioBuffer<float> huge (2, 70000);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (huge.getWritePointer (ch), 0.25f, 70000);
    f.p.processBlock (huge, f.midi);
    EXPECT_EQ (huge.getMagnitude (0, 70000), 0.0f);
    EXPECT_EQ (ch1->sendRing.writeIndex.load(), sendW);
    EXPECT_EQ (ch1->returnRing.readIndex.load(), retR);
    EXPECT_EQ (f.p.outputPeakL.load(), 0.0f);

    // No channels at all: nothing to do, nothing touched.
    juce::AudioBuffer<float> none (0, 64);
    f.p.processBlock (none, f.midi);
    EXPECT_EQ (ch1->sendRing.writeIndex.load(), sendW);

    // Zero frames: pulls succeed without moving, levels are 0.
    juce::AudioBuffer<float> empty (2, 0);
    f.p.processBlock (empty, f.midi);
    EXPECT_EQ (ch1->returnRing.readIndex.load(), retR);
    EXPECT_EQ (f.p.inputPeakL.load(), 0.0f);
    EXPECT_EQ (f.p.outputPeakR.load(), 0.0f);

    // A block longer than the prepared size still routes correctly.
    juce::AudioBuffer<float> longer (1, 1024);
    longer.clear();
    f.p.processBlock (longer, f.midi);
    EXPECT_EQ (longer.getSample (0, 1023), 0.5f);
}

//==============================================================================
// What a return ring holds is another program's memory. A NaN or infinity in it
// would silence the host's mix bus for good, so none may reach the output or the
// levels, while every finite value, denormals and the largest magnitudes
// included, must come out bit for bit. Indexes that show more waiting than the
// ring holds are a lost stream, never to be read; and a return connected while
// playing must not first play what had waited in its ring.
uint32_t bitsOf (float v) { uint32_t b; std::memcpy (&b, &v, sizeof (b)); return b; }
float fromBits (uint32_t b) { float v; std::memcpy (&v, &b, sizeof (v)); return v; }

TEST (Returns, NonFiniteSamplesBecomeZeroAndFiniteOnesPassBitForBit)
{
    const float specials[] = {
        fromBits (0x7FC00000u), fromBits (0xFFC00000u), fromBits (0x7F800001u), fromBits (0x7FFFFFFFu), // NaNs
        fromBits (0x7F800000u), fromBits (0xFF800000u),                                                  // infinities
        fromBits (0x00000001u), fromBits (0x807FFFFFu), fromBits (0x00012345u),                         // denormals
        3.0e38f, -3.0e38f, fromBits (0x7F7FFFFFu), fromBits (0x80000000u), 1.0e-38f,                     // huge, -0, tiny normal
    };
    const float largest = fromBits (0x7F7FFFFFu); // the largest finite magnitude among them

    for (const bool shared : { false, true })
    {
        SCOPED_TRACE (shared ? "shared return" : "split returns");
        Fixture f { 1, 2 };
        setChannels (f.p, 1, 2, 1, shared ? 1 : 2);
        f.p.prepareToPlay (48000.0, 64);

        // Left: an ordinary signal with every special at a known frame.
        auto left = ramp (64, 0.5f, 0.3f);
        for (size_t k = 0; k < std::size (specials); ++k)
            left[3 + 4 * k] = specials[k];
        // Right: nothing but NaNs and infinities.
        std::vector<float> right (64);
        for (size_t i = 0; i < right.size(); ++i)
            right[i] = specials[i % 6];

        CompanionView ch1 (1), ch2 (2);
        ch1.pushReturn (left);
        ch2.pushReturn (right);

        juce::AudioBuffer<float> buffer (2, 64);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.1f, 64);
        f.p.processBlock (buffer, f.midi);

        const auto& wantRight = shared ? left : right;
        for (int i = 0; i < 64; ++i)
        {
            const float l = left[(size_t) i], r = wantRight[(size_t) i];
            if (std::isfinite (l))
                EXPECT_EQ (bitsOf (buffer.getSample (0, i)), bitsOf (l)) << "left frame " << i;
            else
                EXPECT_EQ (buffer.getSample (0, i), 0.0f) << "left frame " << i;
            if (std::isfinite (r))
                EXPECT_EQ (bitsOf (buffer.getSample (1, i)), bitsOf (r)) << "right frame " << i;
            else
                EXPECT_EQ (buffer.getSample (1, i), 0.0f) << "right frame " << i;
        }
        EXPECT_EQ (f.p.outputPeakL.load(), largest);
        EXPECT_EQ (f.p.outputPeakR.load(), shared ? largest : 0.0f);
    }
}

TEST (Returns, ARingShowingMoreWaitingThanItHoldsIsSkippedToTheProducer)
{
    constexpr uint32_t capacity = TrymIPC::RING_CAPACITY;
    const struct { const char* label; uint32_t waiting; bool lost; } cases[] = {
        { "exactly full", capacity, false },
        { "one frame more than it holds", capacity + 1, true },
        { "producer behind the consumer", 0u - 64u, true },
        { "half the index range", 0x80000000u, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        Fixture f { 1, 2 };
        setChannels (f.p, 1, 2, 1, 1);
        f.p.prepareToPlay (48000.0, 64);

        // Whatever the plane holds is what a read from anywhere would give.
        CompanionView ch1 (1);
        auto& ring = ch1->returnRing;
        std::fill (std::begin (ring.planes[0]), std::end (ring.planes[0]), 0.75f);
        const uint32_t r = 5000, w = r + c.waiting;
        ring.readIndex.store (r);
        ring.writeIndex.store (w);

        juce::AudioBuffer<float> buffer (2, 64);
        auto processOnce = [&]
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.1f, 64);
            f.p.processBlock (buffer, f.midi);
        };

        processOnce();
        if (! c.lost)
        {
            EXPECT_EQ (ring.readIndex.load(), r + 64);
            EXPECT_EQ (buffer.getMagnitude (0, 64), 0.75f) << "a full ring is read as usual";
            EXPECT_EQ (buffer.getSample (0, 63), 0.75f);
            continue;
        }

        EXPECT_EQ (ring.readIndex.load(), w) << "skipped to the producer's index";
        EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f) << "nothing of a lost stream is played";
        // From there the stream is read normally again.
        const auto fresh = ramp (64, 0.4f, 1.0f);
        ch1.pushReturn (fresh);
        processOnce();
        int wrong = 0;
        for (int i = 0; i < 64; ++i)
            wrong += buffer.getSample (0, i) != fresh[(size_t) i];
        EXPECT_EQ (wrong, 0) << "frames of the next block played wrongly";
    }
}

TEST (Reconnection, AReturnConnectedWhilePlayingSkipsWhatWaitedInItsRing)
{
    Fixture f { 1, 2, 5 };
    TrymIPC::unmapChannel (TrymIPC::openChannelForPlugin (5));
    f.p.prepareToPlay (48000.0, 64);

    // Channel 5's return holds audio from before anyone listened on it.
    CompanionView ch5 (5);
    ch5.pushReturn (std::vector<float> (640, 0.7f));

    setParam (f.p, "ret_l", 5.0f);
    f.run (1);
    f.p.timerCallback();
    ASSERT_EQ (Access::conn (f.p, retL).channel.load(), 5);
    EXPECT_EQ (TrymIPC::ringFill (ch5->returnRing), 0u) << "what waited is given up";

    const auto fresh = ramp (64, 0.3f, 2.0f);
    ch5.pushReturn (fresh);
    juce::AudioBuffer<float> buffer (2, 64);
    buffer.clear();
    f.p.processBlock (buffer, f.midi);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ (buffer.getSample (0, i), fresh[(size_t) i]) << "frame " << i;
}

//==============================================================================
// Bypass must keep the track in time: the host goes on compensating the reported
// 1,024 samples, so a bypassed block is the input exactly that late, from the
// first bypassed sample on, and the first 1,024 samples after bypass (which the
// companion never heard) continue it. Switching is driven both by the plug-in's
// own parameter and by the host's bypass, at block sizes below, at and above the
// latency. No companion runs, so every other sample is silence, and bypass must
// neither send nor pull.
float streamSample (int channel, int64_t t) { return (float) (t % 65536 + 1) / 65536.0f * (channel == 0 ? 1.0f : -0.5f); }

TEST (Bypass, OutputIsTheInputDelayedByTheLatencyAcrossSwitching)
{
    // Stretches in frames, alternately routed and bypassed, starting routed.
    const int64_t stretches[] = { 3000, 5000, 2500, 700, 2000, 1500 };
    for (const bool hostBypass : { false, true })
        for (const int block : { 17, 256, 1024, 3000 })
        {
            SCOPED_TRACE (::testing::Message() << (hostBypass ? "host bypass" : "plug-in bypass") << ", block " << block);
            Fixture f { 1, 2 };
            f.p.prepareToPlay (48000.0, block);
            CompanionView ch1 (1);
            ch1->returnRing.writeIndex.store (ch1->returnRing.readIndex.load() + 40000); // would be pulled if routed

            juce::AudioBuffer<float> buffer (2, block);
            int64_t t = 0, stretchEnd = 0, lastBypassedFrame = -1;
            size_t stretch = 0;
            int64_t mismatches = 0;
            while (stretch < std::size (stretches))
            {
                if (t >= stretchEnd)
                {
                    stretchEnd += stretches[stretch++];
                    continue;
                }
                const bool bypassed = (stretch % 2) == 0; // stretch was advanced past the current one
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < block; ++i)
                        buffer.setSample (ch, i, streamSample (ch, t + i));

                const uint32_t sent = ch1->sendRing.writeIndex.load(), pulled = ch1->returnRing.readIndex.load();
                if (hostBypass)
                {
                    setParam (f.p, "bypass", 0.0f);
                    bypassed ? f.p.processBlockBypassed (buffer, f.midi) : f.p.processBlock (buffer, f.midi);
                }
                else
                {
                    setParam (f.p, "bypass", bypassed ? 1.0f : 0.0f);
                    f.p.processBlock (buffer, f.midi);
                }

                if (bypassed)
                {
                    EXPECT_EQ (ch1->sendRing.writeIndex.load(), sent) << "bypass sends nothing";
                    EXPECT_EQ (ch1->returnRing.readIndex.load(), pulled) << "bypass pulls nothing";
                    lastBypassedFrame = t + block - 1;
                }

                for (int i = 0; i < block; ++i)
                {
                    const int64_t frame = t + i;
                    const bool delayed = bypassed || (lastBypassedFrame >= 0 && frame <= lastBypassedFrame + 1024);
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        const float want = ! delayed ? 0.0f : frame >= 1024 ? streamSample (ch, frame - 1024) : 0.0f;
                        mismatches += buffer.getSample (ch, i) != want;
                    }
                }
                t += block;
            }
            EXPECT_EQ (mismatches, 0);
        }
}
} // namespace
