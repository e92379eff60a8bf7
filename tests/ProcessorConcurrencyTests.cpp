// Guards the processor against the threads it shares with the host and with the
// companion: channel switching on the message thread while the audio thread
// processes (a mapping must never be unmapped under a running block), a
// companion streaming at the same time, and a hostile companion scribbling over
// indexes and header words. Run under ThreadSanitizer in CI.

#include "ProcessorTestSupport.h"

#include <random>
#include <thread>

using namespace halvo_test;

namespace
{
constexpr float returned = 0.25f;

struct AudioThread
{
    AudioThread (HalvoHostProcessor& p, int frames) : processor (p)
    {
        worker = std::thread ([this, frames]
        {
            juce::AudioBuffer<float> stereo (2, frames), mono (1, frames);
            juce::MidiBuffer midi;
            while (! stop.load())
            {
                auto& b = (blocks++ % 7 == 3) ? mono : stereo;
                for (int ch = 0; ch < b.getNumChannels(); ++ch)
                    juce::FloatVectorOperations::fill (b.getWritePointer (ch), 0.5f, frames);
                processor.processBlock (b, midi);
                for (int ch = 0; ch < b.getNumChannels(); ++ch)
                    for (int i = 0; i < frames; ++i)
                    {
                        const float v = b.getSample (ch, i);
                        // Routed output is silence or the companion's signal; a
                        // bypassed or unprepared block passes the input.
                        if (! std::isfinite (v) || (v != 0.0f && v != returned && v != 0.5f))
                            ++bad;
                    }
            }
        });
    }
    ~AudioThread() { finish(); }
    void finish() { stop.store (true); if (worker.joinable()) worker.join(); }

    HalvoHostProcessor& processor;
    std::atomic<bool> stop { false };
    std::atomic<int> bad { 0 };
    std::atomic<int> blocks { 0 };
    std::thread worker;
};

TEST (Concurrency, SwitchingChannelsWhileProcessingAndStreaming)
{
    ScopedChannels cleanup { 1, 2, 3, 4, 5, 6 };
    HalvoHostProcessor p;
    p.prepareToPlay (48000.0, 256);
    // The companion's views must exist before it starts.
    for (int ch = 3; ch <= 6; ++ch)
        TrymIPC::unmapChannel (TrymIPC::openChannelForPlugin (ch));

    StreamingCompanion companion ({ 1, 2, 3, 4, 5, 6 }, returned);
    AudioThread audio (p, 256);

    std::mt19937 rng (3);
    const char* ids[] = { "send_l", "send_r", "ret_l", "ret_r" };
    int switches = 0;
    for (int i = 0; i < 2000; ++i)
    {
        setParam (p, ids[rng() % 4], (float) (rng() % 7 == 0 ? TrymIPC::CHANNEL_OFF : 1 + (int) (rng() % 6)));
        if (i % 50 == 0) setParam (p, "mono", (float) (rng() % 2));
        if (i % 97 == 0) setParam (p, "bypass", (float) (rng() % 5 == 0));
        // Give the audio thread a chance to post, then apply like the timer does.
        const int seen = audio.blocks.load();
        while (audio.blocks.load() < seen + 2)
            std::this_thread::yield();
        switches += Access::reconnectPending (p) ? 1 : 0;
        p.timerCallback();
    }
    audio.finish();

    EXPECT_EQ (audio.bad.load(), 0);
    EXPECT_GT (switches, 500) << "the audio thread posted the changes";
    // Every connection ends on the channel its parameter names.
    p.timerCallback();
    for (int role = 0; role < 4; ++role)
    {
        const int wanted = p.apvts.getParameter (ids[role])->convertFrom0to1 (p.apvts.getParameter (ids[role])->getValue()) + 0.5f;
        EXPECT_EQ (Access::conn (p, role).channel.load(), wanted == TrymIPC::CHANNEL_OFF ? 0 : wanted);
    }
}

TEST (Concurrency, HostileCompanionCannotBreakTheAudioPath)
{
    ScopedChannels cleanup { 1, 2 };
    HalvoHostProcessor p;
    p.prepareToPlay (48000.0, 512);

    std::atomic<bool> stop { false };
    std::thread hostile ([&]
    {
        std::mt19937 rng (99);
        CompanionView ch1 (1), ch2 (2);
        while (! stop.load())
        {
            for (auto* s : { ch1.segment, ch2.segment })
            {
                s->sendRing.readIndex.store ((uint32_t) rng());
                s->returnRing.writeIndex.store ((uint32_t) rng());
                s->sendRing.writeIndex.store ((uint32_t) rng());
                s->returnRing.readIndex.store ((uint32_t) rng());
                s->heartbeat.store ((uint32_t) rng());
                s->pluginActive.store ((uint32_t) rng());
                s->blockSize.store ((int32_t) rng());
                s->magic.store ((uint32_t) rng());
            }
        }
    });

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    int nonFinite = 0;
    for (int block = 0; block < 20000; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.1f, 512);
        p.processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                nonFinite += ! std::isfinite (buffer.getSample (ch, i));
    }
    stop.store (true);
    hostile.join();
    EXPECT_EQ (nonFinite, 0);
    EXPECT_TRUE (std::isfinite (p.outputPeakL.load()));
}
} // namespace
