// The processor's costs: one audio callback against the copies and level scans
// it cannot avoid, construction with its two channels, preparation, one full
// editor paint, and many instances processing in turn while a consumer on the
// other core keeps their channels flowing.

#include "BenchSupport.h"

#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "ipc/ChannelLink.h"

#include <atomic>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace
{
void setChannel (HalvoHostProcessor& p, const char* id, int channel)
{
    auto* param = p.apvts.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 ((float) channel));
}

// Plays the companion in place: hands every sent frame back as consumed and
// makes n more frames available on each return ring, by moving its own indexes.
struct IndexCompanion
{
    explicit IndexCompanion (std::vector<int> channels)
    {
        for (int ch : channels)
            views.push_back (TrymIPC::openExistingChannel (ch, true));
    }
    ~IndexCompanion() { for (auto* v : views) TrymIPC::unmapChannel (v); }

    void step (int n)
    {
        for (auto* v : views)
        {
            v->sendRing.readIndex.store (v->sendRing.writeIndex.load (std::memory_order_relaxed), std::memory_order_release);
            v->returnRing.writeIndex.store (v->returnRing.writeIndex.load (std::memory_order_relaxed) + (uint32_t) n, std::memory_order_release);
        }
    }
    std::vector<TrymIPC::ChannelSegment*> views;
};

void BM_ProcessBlock_StereoSplit (benchmark::State& state)
{
    const int n = (int) state.range (0);
    HalvoHostProcessor p;
    p.prepareToPlay (48000.0, n);
    IndexCompanion companion ({ 1, 2 });
    companion.step (n);
    juce::AudioBuffer<float> buffer (2, n);
    juce::MidiBuffer midi;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            buffer.setSample (ch, i, 0.25f * (float) (i % 7));
    for (auto _ : state)
    {
        p.processBlock (buffer, midi);
        companion.step (n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations());
}

// The floor of one stereo split block: two level scans of the input, each side
// copied into two send planes, one return plane copied out per side, two level
// scans of the output, in the same memory a mapped channel uses.
void BM_ProcessBlock_Floor (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto* seg1 = TrymIPC::openChannelForPlugin (1);
    auto* seg2 = TrymIPC::openChannelForPlugin (2);
    juce::AudioBuffer<float> buffer (2, n);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            buffer.setSample (ch, i, 0.25f * (float) (i % 7));
    uint32_t pos = 0;
    const size_t bytes = (size_t) n * sizeof (float);
    float peaks = 0.0f;
    for (auto _ : state)
    {
        float* io[2] = { buffer.getWritePointer (0), buffer.getWritePointer (1) };
        TrymIPC::ChannelSegment* segs[2] = { seg1, seg2 };
        for (int side = 0; side < 2; ++side)
            peaks += juce::FloatVectorOperations::findMinAndMax (io[side], n).getEnd();
        for (int side = 0; side < 2; ++side)
        {
            std::memcpy (segs[side]->sendRing.planes[0] + pos, io[side], bytes);
            std::memcpy (segs[side]->sendRing.planes[1] + pos, io[side], bytes);
        }
        for (int side = 0; side < 2; ++side)
            std::memcpy (io[side], segs[side]->returnRing.planes[0] + pos, bytes);
        for (int side = 0; side < 2; ++side)
            peaks += juce::FloatVectorOperations::findMinAndMax (io[side], n).getEnd();
        benchmark::DoNotOptimize (peaks);
        benchmark::ClobberMemory();
        pos = (pos + (uint32_t) n) & TrymIPC::RING_MASK;
        if (pos + (uint32_t) n > TrymIPC::RING_CAPACITY) pos = 0;
    }
    TrymIPC::unmapChannel (seg1);
    TrymIPC::unmapChannel (seg2);
    state.SetItemsProcessed (state.iterations());
}

void BM_Processor_Construct (benchmark::State& state)
{
    // An instance takes its channels at its first timer tick (or preparation,
    // or restore), so that is counted with it.
    for (auto _ : state)
    {
        HalvoHostProcessor p;
        p.timerCallback();
        benchmark::DoNotOptimize (&p);
    }
}

void BM_Processor_Prepare (benchmark::State& state)
{
    HalvoHostProcessor p;
    for (auto _ : state)
        p.prepareToPlay (48000.0, 512);
}

void BM_Editor_Paint (benchmark::State& state)
{
    HalvoHostProcessor p;
    p.prepareToPlay (48000.0, 512);
    p.appConnected.store (true);
    p.inputPeakL.store (0.4f);
    p.inputPeakR.store (0.2f);
    p.outputPeakL.store (0.7f);
    p.outputPeakR.store (0.95f);
    std::unique_ptr<HalvoHostEditor> editor (dynamic_cast<HalvoHostEditor*> (p.createEditor()));
    editor->timerCallback();
    juce::Image image (juce::Image::ARGB, 300, 420, true);
    for (auto _ : state)
    {
        juce::Graphics g (image);
        editor->paintEntireComponent (g, false);
        benchmark::ClobberMemory();
    }
}

//==============================================================================
// N instances, each on its own channel, processing 64-frame blocks in turn on
// this thread; a consumer on the other core moves every send back as a return.
void BM_Scale_Instances (benchmark::State& state)
{
    const int instances = (int) state.range (0);
    constexpr int n = 64;
    halvo_bench::pinToCore (0);

    std::vector<std::unique_ptr<HalvoHostProcessor>> processors;
    for (int i = 0; i < instances; ++i)
    {
        auto p = std::make_unique<HalvoHostProcessor>();
        const int ch = i + 1;
        for (auto* id : { "send_l", "send_r", "ret_l", "ret_r" })
            setChannel (*p, id, ch);
        p->prepareToPlay (48000.0, n);
        processors.push_back (std::move (p));
    }

    std::atomic<bool> stop { false };
    std::thread consumer ([&]
    {
        halvo_bench::pinToCore (1);
        std::vector<TrymIPC::ChannelSegment*> views;
        for (int i = 0; i < instances; ++i)
            views.push_back (TrymIPC::openExistingChannel (i + 1, true));
        std::vector<float> block (4096);
        const float* src[1] = { block.data() };
        // Prime each return with one block so the first pull finds data.
        for (auto* v : views)
            TrymIPC::ringPush (v->returnRing, src, n, 0);
        while (! stop.load (std::memory_order_relaxed))
        {
            for (auto* v : views)
            {
                const uint32_t waiting = std::min<uint32_t> (TrymIPC::ringFill (v->sendRing), 4096);
                if (waiting > 0 && TrymIPC::ringPull (v->sendRing, block.data(), (int) waiting))
                    TrymIPC::ringPush (v->returnRing, src, (int) waiting, 0);
            }
        }
        for (auto* v : views)
            TrymIPC::unmapChannel (v);
    });

    juce::AudioBuffer<float> buffer (2, n);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        for (auto& p : processors)
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.1f, n);
            p->processBlock (buffer, midi);
        }
    }
    stop.store (true);
    consumer.join();

    state.counters["ns_per_instance"] = benchmark::Counter ((double) (state.iterations() * instances),
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK (BM_ProcessBlock_StereoSplit)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (BM_ProcessBlock_Floor)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (BM_Processor_Construct)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_Processor_Prepare)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_Editor_Paint)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_Scale_Instances)->Arg (1)->Arg (8)->Arg (64)->UseRealTime();
