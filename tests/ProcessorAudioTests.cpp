// Guards the audio callback's routing: what reaches each output channel in every
// send/return case, the four published levels, the heartbeat poll, preparation,
// reconnection while playing and teardown. Expected outputs are the hand-made
// input and return signals themselves, never values computed by the processor.

#include "ProcessorTestSupport.h"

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
    { "bypass",                      2, true,  n,  true,  false, 3, 4, 3, 4, true,  true,  Src::in0,  Src::in1,  inPeak0, inPeak1, 0,        0 },
    { "nothing mapped",              2, true,  n,  false, false, off, off, off, off, false, false, Src::silence, Src::silence, inPeak0, inPeak1, 0, 0 },
    { "mono, left waiting",          2, true,  n,  false, true,  3, 4, 3, 4, true,  true,  Src::retL, Src::silence, inPeak0, inPeak1, retPeakL, 0 },
    { "mono, left missing",          2, true,  n,  false, true,  3, 4, 3, 4, false, true,  Src::silence, Src::silence, inPeak0, inPeak1, 0, 0 },
    { "shared, waiting",             2, true,  n,  false, false, 3, 4, 3, 3, true,  false, Src::retL, Src::retL, inPeak0, inPeak1, retPeakL, retPeakL },
    { "shared, missing",             2, true,  n,  false, false, 3, 4, 3, 3, false, false, Src::silence, Src::silence, inPeak0, inPeak1, 0, 0 },
    { "split, both",                 2, true,  n,  false, false, 3, 4, 3, 4, true,  true,  Src::retL, Src::retR, inPeak0, inPeak1, retPeakL, retPeakR },
    { "split, only left",            2, true,  n,  false, false, 3, 4, 3, 4, true,  false, Src::retL, Src::silence, inPeak0, inPeak1, retPeakL, 0 },
    { "split, only right",           2, true,  n,  false, false, 3, 4, 3, 4, false, true,  Src::silence, Src::retR, inPeak0, inPeak1, 0, retPeakR },
    { "split, neither",              2, true,  n,  false, false, 3, 4, 3, 4, false, false, Src::silence, Src::silence, inPeak0, inPeak1, 0, 0 },
    { "split, right off",            2, true,  n,  false, false, 3, 4, 3, off, true, false, Src::retL, Src::silence, inPeak0, inPeak1, retPeakL, 0 },
    { "1ch bypass",                  1, true,  n,  true,  false, 3, 4, 3, 4, true,  true,  Src::in0,  Src::in0,  inPeak0, inPeak0, 0,        0 },
    { "1ch mono",                    1, true,  n,  false, true,  3, 4, 3, 4, true,  true,  Src::retL, Src::retL, inPeak0, inPeak0, retPeakL, retPeakL },
    { "1ch shared",                  1, true,  n,  false, false, 3, 4, 3, 3, true,  false, Src::retL, Src::retL, inPeak0, inPeak0, retPeakL, retPeakL },
    { "1ch split, scratch, both",    1, true,  n,  false, false, 3, 4, 3, 4, true,  true,  Src::retL, Src::retL, inPeak0, inPeak0, retPeakL, retPeakL },
    { "1ch split, scratch, right",   1, true,  n,  false, false, 3, 4, 3, 4, false, true,  Src::silence, Src::silence, inPeak0, inPeak0, 0, 0 },
    { "1ch split, no scratch, both", 1, true,  64, false, false, 3, 4, 3, 4, true,  true,  Src::retR, Src::retR, inPeak0, inPeak0, retPeakR, retPeakR },
    { "1ch split, no scratch, left", 1, true,  64, false, false, 3, 4, 3, 4, true,  false, Src::retL, Src::retL, inPeak0, inPeak0, retPeakL, retPeakL },
    { "1ch split, no scratch, right",1, true,  64, false, false, 3, 4, 3, 4, false, true,  Src::silence, Src::silence, inPeak0, inPeak0, 0, 0 },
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
    explicit Fixture (std::initializer_list<int> channels) : cleanup (channels) {}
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

TEST (Heartbeat, FollowsTheCompanionAtEveryHundredthBlock)
{
    Fixture f { 1, 2 };
    f.p.prepareToPlay (48000.0, 64);
    CompanionView ch1 (1), ch2 (2);

    ch1->heartbeat.store (7);
    f.run (99);
    EXPECT_FALSE (f.p.appConnected.load()) << "no poll before the hundredth block";
    EXPECT_EQ (ch1->heartbeat.load(), 7u);
    f.run (1);
    EXPECT_TRUE (f.p.appConnected.load());
    EXPECT_EQ (ch1->heartbeat.load(), 0u) << "the poll clears the word";
    f.run (100);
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
        { 0, false }, { -1, false }, { 65537, false }, { 1, true }, { 65536, true },
    };
    for (const auto& c : cases)
    {
        Fixture f { 1, 2 };
        f.p.prepareToPlay (48000.0, 256);   // an earlier success
        CompanionView ch1 (1);
        f.p.prepareToPlay (44100.0, c.blockSize);

        EXPECT_EQ (Access::prepared (f.p), c.accepted) << c.blockSize;
        EXPECT_EQ (Access::scratchSize (f.p), c.accepted ? c.blockSize : 256) << c.blockSize;
        EXPECT_EQ (f.p.getLatencySamples(), 1024);
        EXPECT_EQ (ch1->sampleRate.load(), c.accepted ? 44100u : 48000u) << c.blockSize;
        EXPECT_EQ (ch1->blockSize.load(), c.accepted ? c.blockSize : 256) << c.blockSize;

        juce::AudioBuffer<float> buffer (2, 32);
        buffer.clear();
        buffer.setSample (1, 3, 0.5f);
        f.p.processBlock (buffer, f.midi);
        EXPECT_EQ (buffer.getSample (1, 3), c.accepted ? 0.0f : 0.5f) << "refused sizes pass audio through";
    }

    Fixture fresh { 1, 2 };
    fresh.p.prepareToPlay (48000.0, 0);
    EXPECT_EQ (fresh.p.getLatencySamples(), 0);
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

    setParam (f.p, "send_l", 5.0f);
    f.run (1);
    EXPECT_TRUE (Access::reconnectPending (f.p));
    f.p.timerCallback();
    EXPECT_FALSE (Access::reconnectPending (f.p));

    EXPECT_EQ (Access::conn (f.p, sendL).channel.load(), 5);
    EXPECT_NE (Access::conn (f.p, sendL).segment.load(), nullptr);
    EXPECT_EQ (ch1->pluginActive.load(), 0u) << "the old mapping lets go of channel 1";
    CompanionView ch5 (5);
    ASSERT_TRUE (ch5);
    EXPECT_EQ (ch5->channel.load(), 5);
    EXPECT_EQ (ch5->sampleRate.load(), 0u) << "the timer does not prepare";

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

TEST (Reconnection, AChannelParameterAtOffKeepsPostingAndTeardownLetsGo)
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
        EXPECT_TRUE (Access::reconnectPending (*p)) << "posted again on every block";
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
} // namespace
