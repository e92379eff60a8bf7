#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "StateReader.h"

#include <cmath>
#include <thread>

const juce::String HalvoHostProcessor::PARAM_BYPASS = "bypass";
const juce::String HalvoHostProcessor::PARAM_MONO   = "mono";
const juce::String HalvoHostProcessor::PARAM_SEND_L = "send_l";
const juce::String HalvoHostProcessor::PARAM_SEND_R = "send_r";
const juce::String HalvoHostProcessor::PARAM_RET_L  = "ret_l";
const juce::String HalvoHostProcessor::PARAM_RET_R  = "ret_r";

namespace
{
    juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
    {
        using P = HalvoHostProcessor;
        auto channelParam = [] (const juce::String& id, const juce::String& name, int defaultChannel)
        {
            return std::make_unique<juce::AudioParameterInt> (juce::ParameterID { id, 0 }, name,
                                                              TrymIPC::FIRST_CHANNEL, TrymIPC::CHANNEL_OFF,
                                                              defaultChannel);
        };

        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { P::PARAM_BYPASS, 0 }, "Bypass", false),
                    std::make_unique<juce::AudioParameterBool> (juce::ParameterID { P::PARAM_MONO, 0 }, "Mono", false),
                    channelParam (P::PARAM_SEND_L, "Send L", 1),
                    channelParam (P::PARAM_SEND_R, "Send R", 2),
                    channelParam (P::PARAM_RET_L, "Return L", 1),
                    channelParam (P::PARAM_RET_R, "Return R", 2));
        return layout;
    }

    float peakOf (const juce::AudioBuffer<float>& buffer, int channel, int numSamples) noexcept
    {
        return buffer.getMagnitude (channel, 0, numSamples);
    }
}

//==============================================================================
HalvoHostProcessor::HalvoHostProcessor()
    : AudioProcessor (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                       .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "HalvoHost", createParameterLayout())
{
    scratch.calloc ((size_t) scratchSize);
    tailScratch.calloc ((size_t) (LatencyDelay::MAX_CHANNELS * LATENCY_SAMPLES));

    bypassParam = dynamic_cast<juce::AudioParameterBool*> (apvts.getParameter (PARAM_BYPASS));
    monoParam   = dynamic_cast<juce::AudioParameterBool*> (apvts.getParameter (PARAM_MONO));
    sendLParam  = dynamic_cast<juce::AudioParameterInt*> (apvts.getParameter (PARAM_SEND_L));
    sendRParam  = dynamic_cast<juce::AudioParameterInt*> (apvts.getParameter (PARAM_SEND_R));
    retLParam   = dynamic_cast<juce::AudioParameterInt*> (apvts.getParameter (PARAM_RET_L));
    retRParam   = dynamic_cast<juce::AudioParameterInt*> (apvts.getParameter (PARAM_RET_R));

    // No channel is taken here: a host restores a project's state after it builds
    // each instance, and an instance that took the defaults first would hold them
    // from a track that wants them until its timer moved it, a whole export long
    // when the host renders on the message thread. The first preparation, restore
    // or timer tick connects, whichever comes first.
    startTimer (50);
}

HalvoHostProcessor::~HalvoHostProcessor()
{
    stopTimer();

    // Before any other member goes: letting go of a channel waits for a callback
    // still in flight, which may be using the scratch blocks, the delay line and
    // the return path.
    links.disconnectAll();
}

//==============================================================================
const juce::String HalvoHostProcessor::getName() const      { return "TRYM HOST"; }
double HalvoHostProcessor::getTailLengthSeconds() const     { return 0.0; }
bool HalvoHostProcessor::acceptsMidi() const                { return false; }
bool HalvoHostProcessor::producesMidi() const               { return false; }
bool HalvoHostProcessor::isMidiEffect() const               { return false; }
bool HalvoHostProcessor::hasEditor() const                  { return true; }
int HalvoHostProcessor::channelInUseElsewhere() const noexcept { return links.channelInUseElsewhere(); }
int HalvoHostProcessor::channelWithoutClaim() const noexcept { return links.channelWithoutClaim(); }
// An LV2 host sees programs only as presets, one per program labelled with its
// name: ours would be an empty entry that does nothing when chosen. Every other
// format keeps the single program hosts expect.
int HalvoHostProcessor::getNumPrograms()                    { return wrapperType == wrapperType_LV2 ? 0 : 1; }
int HalvoHostProcessor::getCurrentProgram()                 { return 0; }
void HalvoHostProcessor::setCurrentProgram (int)            {}
const juce::String HalvoHostProcessor::getProgramName (int) { return {}; }
void HalvoHostProcessor::changeProgramName (int, const juce::String&) {}

juce::AudioProcessorEditor* HalvoHostProcessor::createEditor()
{
    return new HalvoHostEditor (*this);
}

bool HalvoHostProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    if (in != out)
        return false;

    return in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
}

//==============================================================================
// [host's preparation thread]
void HalvoHostProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // Any maximum is taken: blocks longer than the rings carry are handled block
    // by block (silence, or the delay line when bypassed). Refusing the whole
    // preparation would leave the latency reported and the input playing through
    // undelayed, 1,024 samples early.
    const bool accepted = maximumExpectedSamplesPerBlock >= 1;

    // Outside the lock: the host hears of the latency from inside this call, and a
    // host that prepares again from that notice must not find the lock taken.
    if (accepted)
    {
        setLatencySamples (LATENCY_SAMPLES);
        latencyReported.store (true, std::memory_order_release);
    }

    const std::lock_guard<std::mutex> lock (links.connectionLock);

    // Sequentially consistent, like the callbacks' start counter: a callback that
    // starts after the wait below sees `prepared` false and touches nothing.
    prepared.store (false, std::memory_order_seq_cst);

    if (! accepted)
        return;

    // Flushing a send ring makes this thread its producer for a moment, and the
    // delay line is the audio thread's: both wait for the block in flight.
    links.waitForCallbacksInFlight();

    bypassDelay.clear();
    bypassTail = bypassDiscard = longestRoutedBlock = 0;
    bypassDiscardPending = false;
    returns.forgetStreamHistory();
    // Preparation empties the rings itself.
    renderedOffline = isNonRealtime();
    offlineStartPending = false;

    const auto rate = (uint32_t) sampleRate;
    links.setStreamFormat (rate, maximumExpectedSamplesPerBlock);
    links.applyWanted (wantedChannels());

    for (auto* conn : links.all())
    {
        if (auto* segment = conn->segment.load (std::memory_order_relaxed))
        {
            segment->sampleRate.store (rate, std::memory_order_relaxed);
            segment->blockSize.store (maximumExpectedSamplesPerBlock, std::memory_order_relaxed);
            links.flushOwnRing (*conn, *segment);
        }
    }

    prepared.store (true, std::memory_order_release);
}

void HalvoHostProcessor::releaseResources() {}

// [message thread]
void HalvoHostProcessor::timerCallback()
{
    const bool retryDue = ++timerTicks >= RETRY_TICKS;
    if (retryDue)
        timerTicks = 0;

    // An offline render in progress follows the parameters in its own callbacks,
    // block-exactly; taking the lock from under them would make a change land
    // late, and would hold the message thread while a block waits for the
    // companion. A render is taken to be in progress while the host says it
    // renders offline and a block came within the last RENDER_IDLE_TICKS.
    const uint32_t rendered = offlineBlocks.load (std::memory_order_relaxed);
    ticksSinceOfflineBlock = rendered != offlineBlocksSeen ? 0 : juce::jmin (ticksSinceOfflineBlock + 1, RENDER_IDLE_TICKS);
    offlineBlocksSeen = rendered;
    if (isNonRealtime() && ticksSinceOfflineBlock < RENDER_IDLE_TICKS)
        return;

    const auto wanted = wantedChannels();
    if (links.follows (wanted) && ! retryDue)
        return;

    const std::lock_guard<std::mutex> lock (links.connectionLock);
    links.applyWanted (wanted);
    if (retryDue)
        links.retryAndReattach();
}

ChannelConnections::Wanted HalvoHostProcessor::wantedChannels() const noexcept
{
    const bool mono = monoParam->get();
    return { sendLParam->get(), mono ? TrymIPC::CHANNEL_OFF : sendRParam->get(),
             retLParam->get(), mono ? TrymIPC::CHANNEL_OFF : retRParam->get() };
}

void HalvoHostProcessor::followParameters()
{
    const std::lock_guard<std::mutex> lock (links.connectionLock);
    links.applyWanted (wantedChannels());
}

// [audio thread, offline only] While the host renders offline its audio thread
// is no real-time one, and the message thread may be the one rendering, so the
// timer cannot be relied on: an automated channel switch lands at its block, and
// a channel another instance lets go is taken within a few blocks. The lock is
// only tried: preparation, restore and the timer hold it while they wait for this
// very callback to finish.
void HalvoHostProcessor::followParametersOffline()
{
    const uint32_t block = offlineBlocks.fetch_add (1, std::memory_order_relaxed);
    const auto wanted = wantedChannels();
    // A role without its channel (another track held it) is retried at every
    // block, so that it plays from the block after the other lets go; a look
    // for replaced objects is rarer.
    const bool lookDue = block % OFFLINE_RETRY_BLOCKS == 0;
    const bool retryDue = lookDue || links.anyRoleWithoutChannel();
    if (links.follows (wanted) && ! retryDue)
        return;

    const ChannelConnections::CallbackChanges changes (links);
    if (! changes.isAllowed())
        return;
    links.applyWanted (wanted);
    if (retryDue)
        links.retryAndReattach (lookDue);
}

//==============================================================================
// [audio thread] In real time never allocates, locks, maps or calls the system.
// While the host renders offline its thread is no real-time one, and a block may
// then wait for the companion and change connections (see followParametersOffline).
void HalvoHostProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, false);
}

// [audio thread] The host's own bypass. JUCE's default would pass the input
// through undelayed while the host goes on compensating the reported latency, so
// the track would play 1,024 samples early; it gets the plug-in's bypass instead.
void HalvoHostProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    process (buffer, true);
}

void HalvoHostProcessor::process (juce::AudioBuffer<float>& buffer, bool hostBypassed)
{
    const ChannelConnections::CallbackInFlight inFlight (links);
    const juce::ScopedNoDenormals noDenormals;

    const int numChannels = buffer.getNumChannels();
    // Sequentially consistent, to pair with preparation's wait for callbacks in flight.
    if (! prepared.load (std::memory_order_seq_cst) || numChannels == 0)
    {
        // A block that comes while a preparation runs: once the host has been told
        // of the latency, the input passed through would play 1,024 samples early.
        if (latencyReported.load (std::memory_order_acquire))
            buffer.clear();
        return;
    }

    const int n = buffer.getNumSamples();
    const bool stereoBuffer = numChannels > 1;
    const int delayChannels = juce::jmin (numChannels, LatencyDelay::MAX_CHANNELS);

    bypassActive.exchange (bypassParam->get() ? 1 : 0);
    monoActive.exchange (monoParam->get() ? 1 : 0);

    // Hosts do not always prepare again when an offline render starts (Ardour
    // does not): what the real-time blocks left in flight would then stay in the
    // render, a whole block more at large block sizes. The render starts from
    // empty rings instead, as after a preparation, at its first routed block.
    const bool offline = isNonRealtime();
    offlineStartPending = offlineStartPending || (offline && ! renderedOffline);
    renderedOffline = offline;

    if (offline)
        followParametersOffline();

    inputPeakL.store (peakOf (buffer, 0, n), std::memory_order_relaxed);
    inputPeakR.store (peakOf (buffer, stereoBuffer ? 1 : 0, n), std::memory_order_relaxed);

    if (hostBypassed || bypassActive.load (std::memory_order_relaxed) != 0)
    {
        // The input, exactly as late as the host believes every block to be.
        bypassDelay.process (buffer.getArrayOfReadPointers(), buffer.getArrayOfWritePointers(), delayChannels, n, n);
        bypassTail = LATENCY_SAMPLES;
        bypassDiscardPending = true;
        outputPeakL.store (0.0f, std::memory_order_relaxed);
        outputPeakR.store (0.0f, std::memory_order_relaxed);
        return;
    }

    // After bypass, the companion has not heard the last 1,024 samples before the
    // switch, so it has nothing to return for the first 1,024 samples after it;
    // those come from the delay line, continuing the bypassed signal without a
    // gap, while what the returns give for them is taken and discarded.
    const int tail = juce::jmin (n, bypassTail);
    bypassTail -= tail;

    float* tailOut[LatencyDelay::MAX_CHANNELS] = { tailScratch.get(), tailScratch.get() + LATENCY_SAMPLES };

    // The rings hold 65,536 frames; a longer block cannot be carried whole, so it
    // is neither sent nor taken from the returns.
    const bool fitsRings = n <= MAX_BLOCK_SIZE;

    auto* sendL = links.sendLConn.segment.load (std::memory_order_seq_cst);
    auto* sendR = links.sendRConn.segment.load (std::memory_order_seq_cst);
    auto* retL  = links.retLConn.segment.load (std::memory_order_seq_cst);
    auto* retR  = links.retRConn.segment.load (std::memory_order_seq_cst);
    const int retLChannel = links.retLConn.channel.load (std::memory_order_relaxed);
    const int retRChannel = links.retRConn.channel.load (std::memory_order_relaxed);
    const bool anyMapped = sendL != nullptr || sendR != nullptr || retL != nullptr || retR != nullptr;
    const ReturnPath::Routing routing = returnRouting (retLChannel, retRChannel);
    const int discard = takeBypassDiscard (n, offline, retLChannel);
    if (fitsRings)
        longestRoutedBlock = juce::jmax (longestRoutedBlock, n);

    if (fitsRings && anyMapped)
    {
        for (auto* segment : { sendL, sendR, retL, retR })
            if (segment != nullptr)
                segment->pluginActive.store (1, std::memory_order_relaxed);

        if (offlineStartPending)
        {
            offlineStartPending = false;
            startOfflineRender (sendL, sendR, retL, retR);
        }

        returns.observe (retL, retR, retLChannel, retRChannel, routing, n);

        // The companion is shown as there while it beats on the polled send
        // channel or writes into a return (a track that only returns has no send
        // to poll). Shown as connected at the first sign, not at the next poll: at
        // large blocks a hundred of them last seconds. The poll alone consumes the
        // word, and only it finds the companion gone, since the companion promises
        // one beat per hundred blocks, not one per block.
        auto* polled = sendL != nullptr ? sendL : sendR;
        if (heartbeatCounter.fetch_add (1) >= 99)
        {
            heartbeatCounter.exchange (0);
            const bool beat = polled != nullptr && polled->heartbeat.exchange (0) != 0;
            const bool wrote = returns.takeArrivalSincePoll();
            appConnected.store (beat || wrote, std::memory_order_relaxed);
        }
        else if (! appConnected.load (std::memory_order_relaxed)
                 && (returns.arrivedThisBlock()
                     || (polled != nullptr && polled->heartbeat.load (std::memory_order_relaxed) != 0)))
        {
            appConnected.store (true, std::memory_order_relaxed);
        }

        // Rendering offline, the host goes as fast as it can, far faster than a
        // companion that runs in real time: without waiting for it, the pulls find
        // nothing and the bounce holds silence. So, only then, the callback waits
        // for each return the companion serves: first until it holds the latency's
        // frames in flight (after a preparation it fills that with silence, and a
        // block pushed before would be answered early), then, after the push, until
        // this block's answer is there. The return path's model of each return
        // decides which are waited for, and bounds each stall.
        if (offline)
            returns.awaitReturns (retL, retR, routing, (uint32_t) LATENCY_SAMPLES);

        const float* sourceL = buffer.getReadPointer (0);
        const float* sourceR = buffer.getReadPointer (stereoBuffer ? 1 : 0);

        if (monoActive.load (std::memory_order_relaxed) == 0
            && links.sendLConn.channel.load (std::memory_order_relaxed) != links.sendRConn.channel.load (std::memory_order_relaxed))
        {
            if (sendL != nullptr) TrymIPC::ringPush (sendL->sendRing, links.sendLConn.sendCursor, sourceL, n);
            if (sendR != nullptr) TrymIPC::ringPush (sendR->sendRing, links.sendRConn.sendCursor, sourceR, n);
        }
        else if (sendL != nullptr)
        {
            TrymIPC::ringPush (sendL->sendRing, links.sendLConn.sendCursor, sourceL, n);
        }

        if (offline)
            returns.awaitReturns (retL, retR, routing, (uint32_t) n);
    }

    // Fed after the sends have read the input and before the returns overwrite it.
    bypassDelay.process (buffer.getArrayOfReadPointers(), tailOut, delayChannels, n, tail);

    const bool returned = fitsRings && anyMapped && returns.pull (buffer, retL, retR, routing, scratch.get());
    if (! returned)
        buffer.clear();
    else
        bypassDiscard -= discard;   // a block that brought nothing discarded nothing
    if (returned && discard > tail)
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (buffer.getWritePointer (ch) + tail, discard - tail);

    if (tail > 0)
        for (int ch = 0; ch < delayChannels; ++ch)
            juce::FloatVectorOperations::copy (buffer.getWritePointer (ch), tailOut[ch], tail);

    if (returned || tail > 0)
    {
        outputPeakL.store (peakOf (buffer, 0, n), std::memory_order_relaxed);
        outputPeakR.store (peakOf (buffer, stereoBuffer ? 1 : 0, n), std::memory_order_relaxed);
    }
    else if (! fitsRings || anyMapped) // with nothing mapped, the levels stay as they were
    {
        outputPeakL.store (0.0f, std::memory_order_relaxed);
        outputPeakR.store (0.0f, std::memory_order_relaxed);
    }
}

// [audio thread] Sizes, once a bypass has ended, what is still to be discarded
// of the returns, and says how much of it falls in this block (the caller takes
// that off once the block brought frames).
// After a bypass, what the returns held when it began is older
// than the steady delay: as much as was in flight then (one block above 1,024 in
// real time). Those frames are taken and discarded, as many of them as this
// block's; where the delay line has nothing more to give, the block is silent:
// above 1,024 samples, un-bypassing leaves a short silence of (block - 1,024)
// samples, and nothing plays twice.
// Sized by the longest block played through the companion since preparation,
// not by the first one after the bypass, which a host that splits its cycles
// can make short; an empty block shows nothing and settles nothing.
int HalvoHostProcessor::takeBypassDiscard (int n, bool offline, int retLChannel) noexcept
{
    if (bypassDiscardPending && n > 0)
    {
        bypassDiscard = offline ? LATENCY_SAMPLES : juce::jmax (LATENCY_SAMPLES, longestRoutedBlock);
        bypassDiscardChannel = retLChannel;
        bypassDiscardPending = false;
    }
    // A return moved to another channel since starts from an emptied ring: there
    // is nothing stale left to discard.
    if (bypassDiscard > 0 && retLChannel != bypassDiscardChannel)
        bypassDiscard = 0;
    return juce::jmin (n, bypassDiscard);
}

// [audio thread] What a preparation does to the rings and the stream's history,
// for the roles this block uses.
void HalvoHostProcessor::startOfflineRender (TrymIPC::ChannelSegment* sendL, TrymIPC::ChannelSegment* sendR,
                                             TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR) noexcept
{
    const std::pair<ShmConn*, TrymIPC::ChannelSegment*> roles[] = {
        { &links.sendLConn, sendL }, { &links.sendRConn, sendR }, { &links.retLConn, retL }, { &links.retRConn, retR }
    };
    for (auto [conn, segment] : roles)
        if (segment != nullptr)
            links.flushOwnRing (*conn, *segment);
    returns.forgetStreamHistory();
    bypassDiscard = 0;      // the returns are empty: nothing stale is left
}

ReturnPath::Routing HalvoHostProcessor::returnRouting (int retLChannel, int retRChannel) const noexcept
{
    if (monoActive.load (std::memory_order_relaxed) != 0)
        return ReturnPath::Routing::mono;
    return retLChannel == retRChannel ? ReturnPath::Routing::sameChannel : ReturnPath::Routing::split;
}

//==============================================================================
void HalvoHostProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    destData.reset();
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

// [host's thread] The blob comes from a project file, which anyone can send;
// HalvoState::read accepts only a state of ours, checked before JUCE's XML parser
// sees it. Anything else is ignored and leaves every parameter as it was.
void HalvoHostProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (auto xml = HalvoState::read (data, sizeInBytes, apvts.state.getType()))
    {
        apvts.replaceState (juce::ValueTree::fromXml (*xml));
        // At once, not at the next timer tick: a host that exports right after
        // opening a project must not find another track's channels still held
        // by this one's defaults, nor this one's left on them.
        followParameters();
    }
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new HalvoHostProcessor();
}
