// Guards the processor against the threads it shares with the host and with the
// companion: channel switching on the message thread while the audio thread
// processes (a mapping must never be unmapped under a running block, and a block
// must never mix channels or play a stale one), preparation on a host thread while
// blocks still run (nothing the callback uses may be freed or rebuilt under it),
// and a hostile companion scribbling over indexes, header words and the audio
// itself (nothing non-finite may ever reach the host). Run under ThreadSanitizer
// and AddressSanitizer in CI.

#include "ProcessorTestSupport.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace halvo_test;

namespace
{
constexpr int latency = HalvoHostProcessor::LATENCY_SAMPLES;

// Judges every processed block sample by sample. The input is tagged with its
// side and stream frame, the companion's returns with their channel and ring
// index (see `tagged`), so a sample is legal only as:
//  - silence;
//  - a returned frame of a channel the output row may be fed from, consecutive
//    with the returned frame before it in the same block (one whole pull), and
//    never followed by anything else in the block;
//  - the input exactly `latency` frames earlier (bypass, and the stretch after it);
//  - the input of this very frame, only where preparation may be running (an
//    unprepared block leaves the buffer alone).
struct BlockJudge
{
    bool passThroughAllowed = false;
    int64_t bad = 0;
    std::string firstBad;

    void judge (const juce::AudioBuffer<float>& b, int64_t t0, const std::vector<int> (&allowed)[2])
    {
        const int n = b.getNumSamples(), rows = b.getNumChannels();
        for (int i = 0; i < n; ++i)
            stereoFed[(size_t) ((t0 + i) & historyMask)] = rows > 1;

        for (int row = 0; row < rows; ++row)
        {
            bool inReturn = false;
            tagged::ReturnTag last {};
            for (int i = 0; i < n; ++i)
            {
                const float v = b.getSample (row, i);
                const int64_t t = t0 + i;
                const char* why = nullptr;
                tagged::ReturnTag tag {};

                if (! std::isfinite (v))
                    why = "not finite";
                else if (v == 0.0f)
                    why = inReturn ? "a gap inside a returned block" : nullptr;
                else if (tagged::decodeReturn (v, tag))
                {
                    if (std::find (allowed[row].begin(), allowed[row].end(), tag.channel) == allowed[row].end())
                        why = "a return from a channel this output is not fed from";
                    else if (inReturn && (tag.channel != last.channel || tag.index != ((last.index + 1) & tagged::indexMask)))
                        why = "returned frames out of sequence";
                    inReturn = true;
                    last = tag;
                }
                else if (inReturn)
                    why = "input after returned frames in one block";
                else if (passThroughAllowed && v == tagged::inputValue (row, t))
                    why = nullptr;
                else if (t >= latency && v == tagged::inputValue (row, t - latency))
                    why = nullptr;
                else if (row == 1 && t >= latency && ! stereoFed[(size_t) ((t - latency) & historyMask)]
                         && tagged::inputSide (v) == 1)
                    // A one-channel block fed only the left line; what the right
                    // line gives for its frames is older right input.
                    why = nullptr;
                else
                    why = "input that is neither this frame's nor exactly the latency late";

                if (why != nullptr && bad++ == 0)
                {
                    std::ostringstream s;
                    s.precision (9);
                    s << why << ": row " << row << " of " << rows << ", frame " << i << " of " << n
                      << ", stream frame " << t << ", value " << v;
                    firstBad = s.str();
                }
            }
        }
    }

private:
    static constexpr int64_t historyMask = 8191;    // longer than the longest block plus the latency
    std::vector<uint8_t> stereoFed = std::vector<uint8_t> ((size_t) historyMask + 1);
};

// The host's audio thread: feeds tagged input in blocks cycling through `sizes`,
// every `monoEvery`th block with a one-channel buffer, and judges every output.
struct AudioThread
{
    using AllowedChannels = std::function<void (std::vector<int> (&)[2])>;

    AudioThread (HalvoHostProcessor& p, std::vector<int> blockSizes, int monoEvery, bool passThroughAllowed,
                 AllowedChannels allowedChannels)
        : processor (p), sizes (std::move (blockSizes)), allowedNow (std::move (allowedChannels))
    {
        judge.passThroughAllowed = passThroughAllowed;
        // [audio thread]
        worker = std::thread ([this, monoEvery]
        {
            const int largest = *std::max_element (sizes.begin(), sizes.end());
            juce::AudioBuffer<float> stereo (2, largest), mono (1, largest);
            juce::MidiBuffer midi;
            int64_t t = 0;
            std::vector<int> before[2], after[2], allowed[2];
            while (! stop.load())
            {
                const int k = blocks.fetch_add (1);
                const int n = sizes[(size_t) k % sizes.size()];
                auto& b = (k % monoEvery == monoEvery / 2) ? mono : stereo;
                b.setSize (b.getNumChannels(), n, false, false, true);
                for (int ch = 0; ch < b.getNumChannels(); ++ch)
                    for (int i = 0; i < n; ++i)
                        b.setSample (ch, i, tagged::inputValue (ch, t + i));

                allowedNow (before);
                processor.processBlock (b, midi);
                allowedNow (after);

                for (int row = 0; row < 2; ++row)
                {
                    allowed[row] = before[row];
                    allowed[row].insert (allowed[row].end(), after[row].begin(), after[row].end());
                }
                judge.judge (b, t, allowed);
                t += n;
            }
        });
    }
    ~AudioThread() { finish(); }
    void finish() { stop.store (true); if (worker.joinable()) worker.join(); }

    // [any thread but the audio thread] Returns once `count` more blocks have started.
    void waitForBlocks (int count) const
    {
        const int seen = blocks.load();
        while (blocks.load() < seen + count)
            std::this_thread::yield();
    }

    HalvoHostProcessor& processor;
    const std::vector<int> sizes;
    const AllowedChannels allowedNow;
    BlockJudge judge;                   // audio thread only until finish()
    std::atomic<bool> stop { false };   // written: test thread / read: audio thread
    std::atomic<int> blocks { 0 };      // written: audio thread (at each block's start) / read: test threads
    std::thread worker;
};

void createChannels (int first, int last)
{
    // The companion's views need the objects, set up by a plug-in, before it starts.
    for (int ch = first; ch <= last; ++ch)
        TrymIPC::unmapChannel (TrymIPC::openChannelForPlugin (ch));
}

const char* const channelIds[] = { "send_l", "send_r", "ret_l", "ret_r" };

TEST (Concurrency, SwitchingChannelsWhileProcessingAndStreaming)
{
    ScopedChannels cleanup { 1, 2, 3, 4, 5, 6 };
    HalvoHostProcessor p;
    p.prepareToPlay (48000.0, 256);
    createChannels (3, 6);
    SequenceCompanion companion ({ 1, 2, 3, 4, 5, 6 });

    // A block may only carry the channel its return connection named just before
    // or just after it; the right output may also carry the left return's (a
    // shared return is copied to both sides). At most one switch falls inside any
    // block, because the loop below lets two blocks start between switches.
    AudioThread audio (p, { 256 }, 7, false, [&p] (std::vector<int> (&allowed)[2])
    {
        const int l = Access::conn (p, retL).channel.load(), r = Access::conn (p, retR).channel.load();
        allowed[0] = { l };
        allowed[1] = { l, r };
    });

    std::mt19937 rng (3);
    int switches = 0, stillActive = 0;
    for (int i = 0; i < 600; ++i)
    {
        setParam (p, channelIds[rng() % 4], (float) (rng() % 7 == 0 ? TrymIPC::CHANNEL_OFF : 1 + (int) (rng() % 6)));
        if (i % 50 == 0) setParam (p, "mono", (float) (rng() % 2));
        if (i % 40 == 0) setParam (p, "bypass", (float) (rng() % 3 == 0));
        // Blocks run on the old channels, then the timer moves the roles.
        audio.waitForBlocks (2);
        switches += HalvoHostProcessorTestAccess::followsParameters (p) ? 0 : 1;
        p.timerCallback();

        // A channel no connection maps any more was let go after its last block:
        // no block may have marked it active again behind the release.
        std::set<int> held;
        for (int role = 0; role < 4; ++role)
            if (Access::conn (p, role).segment.load() != nullptr)
                held.insert (Access::conn (p, role).channel.load());
        for (size_t v = 0; v < companion.channels.size(); ++v)
            if (held.count (companion.channels[v]) == 0)
                stillActive += companion.views[v]->pluginActive.load() != 0;
    }
    audio.finish();

    EXPECT_EQ (audio.judge.bad, 0) << audio.judge.firstBad;
    EXPECT_EQ (stillActive, 0) << "a released channel was left marked active";
    EXPECT_GT (switches, 150) << "the parameters moved the roles";
    // Every connection ends on the channel its parameter names, and in Mono the
    // right-hand roles on none.
    p.timerCallback();
    const bool mono = p.apvts.getParameter ("mono")->getValue() > 0.5f;
    for (int role = 0; role < 4; ++role)
    {
        auto* param = p.apvts.getParameter (channelIds[role]);
        const int wanted = (int) (param->convertFrom0to1 (param->getValue()) + 0.5f);
        const bool none = wanted == TrymIPC::CHANNEL_OFF || (mono && (role == sendR || role == retR));
        EXPECT_EQ (Access::conn (p, role).channel.load(), none ? 0 : wanted) << role;
    }
}

// Hosts prepare again while the audio callback still runs, during device changes
// and sample-rate switches. The callback must then neither touch memory that
// preparation frees or rebuilds, nor play anything but silence, the input exactly
// the latency late, or a whole block of one channel's return: once the latency is
// reported, the input of this very frame would play 1,024 samples early.
TEST (Concurrency, PreparingWhileProcessingAndSwitching)
{
    ScopedChannels cleanup { 1, 2, 3, 4, 5, 6 };
    HalvoHostProcessor p;
    p.prepareToPlay (48000.0, 4096);
    createChannels (3, 6);
    SequenceCompanion companion ({ 1, 2, 3, 4, 5, 6 });

    // Preparation switches connections too, so which channel a block may carry is
    // not pinned down here; the sequence check still catches a mixed block. Every
    // third block has one channel, whose right return goes to the scratch buffer.
    AudioThread audio (p, { 1, 64, 441, 1024, 4096, 256 }, 3, false, [] (std::vector<int> (&allowed)[2])
    {
        allowed[0] = allowed[1] = { 1, 2, 3, 4, 5, 6 };
    });

    std::atomic<bool> preparing { true };
    std::thread preparer ([&]
    {
        std::mt19937 rng (11);
        const int blockSizes[] = { 64, 256, 441, 1024, 4096, 0, 512, 128 };
        const double rates[] = { 44100.0, 48000.0, 96000.0 };
        for (int i = 0; i < 400; ++i)
        {
            audio.waitForBlocks (1);
            p.prepareToPlay (rates[rng() % 3], blockSizes[rng() % std::size (blockSizes)]);
        }
        // End prepared, so that the checks below see a working processor.
        p.prepareToPlay (48000.0, 4096);
        preparing.store (false);
    });

    std::mt19937 rng (5);
    for (int i = 0; preparing.load(); ++i)
    {
        setParam (p, channelIds[rng() % 4], (float) (rng() % 9 == 0 ? TrymIPC::CHANNEL_OFF : 1 + (int) (rng() % 6)));
        if (i % 5 == 0) setParam (p, "mono", (float) (rng() % 4 == 0));
        if (i % 3 == 0) setParam (p, "bypass", (float) (rng() % 4 == 0));
        audio.waitForBlocks (2);
        p.timerCallback();
    }
    preparer.join();
    audio.waitForBlocks (20);
    audio.finish();

    EXPECT_EQ (audio.judge.bad, 0) << audio.judge.firstBad;
    EXPECT_TRUE (Access::prepared (p));
}

//==============================================================================
// The companion is another program: it may write anything into the return planes
// and move or flush its index at any moment, even to where no push could leave
// it. Whatever it does, every output sample is silence or a finite value it
// wrote, bit for bit, and the published levels stay finite.
float floatFromBits (uint32_t bits) { float v; std::memcpy (&v, &bits, sizeof (v)); return v; }
uint32_t bitsOf (float v) { uint32_t bits; std::memcpy (&bits, &v, sizeof (bits)); return bits; }

TEST (Concurrency, HostileCompanionCannotBreakTheAudioPath)
{
    const float palette[] = {
        std::numeric_limits<float>::quiet_NaN(), floatFromBits (0xFFC00000u), floatFromBits (0x7F800001u),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::denorm_min(), floatFromBits (0x807FFFFFu), floatFromBits (0x00400000u),
        3.0e38f, -3.0e38f, FLT_MAX, -FLT_MAX, 0.25f, -0.5f, 1.0e-30f, -0.0f,
    };
    std::set<uint32_t> allowedBits { 0u, 0x80000000u };
    for (float v : palette)
        if (std::isfinite (v))
            allowedBits.insert (bitsOf (v));

    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    p.prepareToPlay (48000.0, 512);

    std::atomic<bool> stop { false };
    std::atomic<int> moves { 0 };
    std::thread hostile ([&]
    {
        std::mt19937 rng (99);
        CompanionView ch1 (1), ch2 (2);
        while (! stop.load())
        {
            for (auto* s : { ch1.segment, ch2.segment })
            {
                auto& ret = s->returnRing;
                switch (rng() % 16)
                {
                    default:
                    {
                        // A block pushed without regard for the reader: a run of one
                        // value or a scatter of them, then the index moves on.
                        const uint32_t w = ret.writeIndex.load(), k = 1 + rng() % 2048;
                        const bool run = rng() % 2 == 0;
                        float value = palette[rng() % std::size (palette)];
                        for (uint32_t j = 0; j < k; ++j)
                        {
                            if (! run)
                                value = palette[rng() % std::size (palette)];
                            ret.planes[0][(w + j) & TrymIPC::RING_MASK] = value;
                            ret.planes[1][(w + j) & TrymIPC::RING_MASK] = value;
                        }
                        ret.writeIndex.store (w + k);
                        break;
                    }
                    case 10: ret.writeIndex.store (ret.readIndex.load()); break;                     // producer's flush
                    case 11: ret.writeIndex.store (ret.readIndex.load() + rng() % (2 * TrymIPC::RING_CAPACITY)); break;
                    case 12: ret.writeIndex.store ((uint32_t) rng()); break;
                    case 13: ret.readIndex.store ((uint32_t) rng()); break;
                    case 14:
                        s->sendRing.readIndex.store ((uint32_t) rng());
                        s->sendRing.writeIndex.store ((uint32_t) rng());
                        break;
                    case 15:
                        s->heartbeat.store ((uint32_t) rng());
                        s->pluginActive.store ((uint32_t) rng());
                        s->blockSize.store ((int32_t) rng());
                        s->magic.store ((uint32_t) rng());
                        break;
                }
            }
            moves.fetch_add (1);
        }
    });

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    int64_t illegal = 0, returnedSamples = 0, badLevels = 0;
    float firstIllegal = 0.0f;
    // Until both sides have done plenty, whatever the scheduler makes of them.
    const int movesBefore = moves.load();
    for (int block = 0; block < 4000 || moves.load() - movesBefore < 4000; ++block)
    {
        const int n = block % 5 == 0 ? 64 : 512;
        buffer.setSize (block % 9 == 4 ? 1 : 2, n, false, false, true);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.1f, n);
        p.processBlock (buffer, midi);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < n; ++i)
            {
                const float v = buffer.getSample (ch, i);
                if (allowedBits.count (bitsOf (v)) == 0 && illegal++ == 0)
                    firstIllegal = v;
                returnedSamples += v != 0.0f;
            }
        for (float level : { p.inputPeakL.load(), p.inputPeakR.load(), p.outputPeakL.load(), p.outputPeakR.load() })
            badLevels += ! std::isfinite (level);
    }
    stop.store (true);
    hostile.join();
    EXPECT_EQ (illegal, 0) << "first: " << firstIllegal;
    EXPECT_EQ (badLevels, 0);
    EXPECT_GT (returnedSamples, 0) << "the companion's values reached the output at all";
}
} // namespace
