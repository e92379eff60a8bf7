#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <mutex>

#include "ChannelConnections.h"
#include "LatencyDelay.h"
#include "ReturnPath.h"
#include "ipc/TrymIPC.h"

//==============================================================================
// Bridges a track to TRYM LIVE through the shared-memory channels: every block
// the input goes into the send rings and the output comes back from the return
// rings. Threads: the host's audio thread runs processBlock only; construction,
// the reconnection timer and destruction run on the message thread; preparation
// and state calls come on whatever thread the host chooses.
class HalvoHostProcessor final : public juce::AudioProcessor,
                                 private juce::Timer
{
public:
    // One channel role's handle (see ChannelConnections).
    using ShmConn = ChannelConnections::ShmConn;

    static const juce::String PARAM_BYPASS;
    static const juce::String PARAM_MONO;
    static const juce::String PARAM_SEND_L;
    static const juce::String PARAM_SEND_R;
    static const juce::String PARAM_RET_L;
    static const juce::String PARAM_RET_R;

    static constexpr int LATENCY_SAMPLES = 1024;
    static constexpr int MAX_BLOCK_SIZE = (int) TrymIPC::RING_CAPACITY;

    // How often the timer retries roles without a channel and checks that mapped
    // objects are still the ones under their names: in timer ticks of 50 ms.
    static constexpr int RETRY_TICKS = 10;

    HalvoHostProcessor();
    ~HalvoHostProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;
    using AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // [message thread] Moves the roles onto the channels the parameters ask for
    // and, every RETRY_TICKS, retries roles without a channel and re-attaches
    // moved ones. Stands down while the host renders offline: the render's own
    // callbacks do that work then.
    void timerCallback() override;

    // How often a callback of an offline render looks for channel objects the
    // companion replaced, in blocks.
    static constexpr uint32_t OFFLINE_RETRY_BLOCKS = 16;

    //==============================================================================
    // Published for the editor: written by the audio thread, read by the editor's timer.
    std::atomic<bool> appConnected { false };
    std::atomic<float> inputPeakL { 0.0f }, inputPeakR { 0.0f };
    std::atomic<float> outputPeakL { 0.0f }, outputPeakR { 0.0f };

    // [editor] The first channel, in connection order, that this instance wants but
    // another instance holds; 0 when there is none.
    int channelInUseElsewhere() const noexcept;

    // [editor] The first channel this instance uses without being able to claim
    // it, so that nothing keeps another track off it; 0 when there is none.
    int channelWithoutClaim() const noexcept;

private:
    friend struct HalvoHostProcessorTestAccess;

    // [audio thread] Both processBlock and the host's bypass come here.
    void process (juce::AudioBuffer<float>&, bool hostBypassed);
    // [audio thread] How the returns are read, from the block's Return L and R channels.
    ReturnPath::Routing returnRouting (int retLChannel, int retRChannel) const noexcept;

    // [any thread] The channel each role should be on, from the parameters. Mono
    // leaves the right-hand roles without a channel: it uses neither.
    ChannelConnections::Wanted wantedChannels() const noexcept;

    // [message thread, preparation or restore] Puts every role on its wanted channel.
    void followParameters();

    // [audio thread, offline only] Applies channel changes, retries and re-attaches
    // in the callback itself, before it loads the segments it uses.
    void followParametersOffline();
    void startOfflineRender (TrymIPC::ChannelSegment* sendL, TrymIPC::ChannelSegment* sendR,
                             TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR) noexcept;
    // [audio thread] How many of this block's returned frames are stale after a bypass.
    int takeBypassDiscard (int n, bool offline, int retLChannel) noexcept;

    // The four roles' channels: changed on the message thread, in preparation or
    // restore, or by an offline render's callback; the audio thread loads them,
    // pushes and, offline, flushes its own rings. No role has a channel until the
    // first preparation, restore or timer tick, so that an instance about to be
    // restored never holds channels it does not want.
    ChannelConnections links;

    std::atomic<uint32_t> offlineBlocks { 0 };                  // written: audio thread / read: timer
    static constexpr int RENDER_IDLE_TICKS = 40;                // two seconds without an offline block
    uint32_t offlineBlocksSeen = 0;                             // message thread only
    int ticksSinceOfflineBlock = RENDER_IDLE_TICKS;             // message thread only
    std::atomic<bool> latencyReported { false };                // written: preparation / read: audio thread
    std::atomic<int> bypassActive { 0 };                        // audio thread only
    std::atomic<int> monoActive { 0 };                          // audio thread only
    std::atomic<int> heartbeatCounter { 0 };                    // audio thread only
    std::atomic<bool> prepared { false };                       // written: preparation / read: audio thread (both sequentially consistent)

    // Allocated once, for the largest block the rings carry, and never freed or
    // reallocated while the processor lives: a host may prepare again while a
    // block is still running.
    juce::HeapBlock<float> scratch;                             // audio thread only
    const int scratchSize = MAX_BLOCK_SIZE;

    // The input delayed by the reported latency, for bypass and for the first
    // samples after it. Cleared by preparation while no callback runs; otherwise
    // the audio thread's alone.
    LatencyDelay bypassDelay { LATENCY_SAMPLES };
    juce::HeapBlock<float> tailScratch;                         // audio thread only: 2 x LATENCY_SAMPLES
    int bypassTail = 0;                                         // audio thread, or preparation while no callback runs
    int bypassDiscard = 0;                                      // likewise: returned frames still stale after a bypass
    bool bypassDiscardPending = false;                          // likewise: a bypass ended; its discard is still to be sized
    int bypassDiscardChannel = 0;                               // likewise: Return L's channel when it was sized
    int longestRoutedBlock = 0;                                 // likewise: since preparation

    // The returns' pull, split alignment and offline wait; audio thread, or
    // preparation while no callback runs.
    ReturnPath returns;
    bool renderedOffline = false, offlineStartPending = false;  // audio thread, or preparation while no callback runs

public:
    juce::AudioProcessorValueTreeState apvts;

private:
    // Cached at construction so that the audio thread never looks a parameter up by name.
    juce::AudioParameterBool* bypassParam = nullptr;
    juce::AudioParameterBool* monoParam = nullptr;
    juce::AudioParameterInt* sendLParam = nullptr;
    juce::AudioParameterInt* sendRParam = nullptr;
    juce::AudioParameterInt* retLParam = nullptr;
    juce::AudioParameterInt* retRParam = nullptr;

    int timerTicks = 0;                                         // message thread only

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HalvoHostProcessor)
};
