#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "ipc/ChannelLink.h"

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

    // Strict UTF-8 up to `maxBytes` or a zero byte: every continuation byte is
    // 10xxxxxx, no overlong forms, no surrogates, nothing above U+10FFFF.
    bool isWellFormedUtf8 (const char* text, int maxBytes) noexcept
    {
        const auto* s = reinterpret_cast<const unsigned char*> (text);
        for (int i = 0; i < maxBytes && s[i] != 0;)
        {
            const unsigned char c = s[i];
            int extra = 0;
            uint32_t cp = 0, min = 0;
            if (c < 0x80)                { ++i; continue; }
            else if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1Fu; min = 0x80; }
            else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0Fu; min = 0x800; }
            else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07u; min = 0x10000; }
            else                         return false;

            if (i + extra >= maxBytes)
                return false;
            for (int k = 1; k <= extra; ++k)
            {
                if ((s[i + k] & 0xC0) != 0x80)
                    return false;
                cp = (cp << 6) | (s[i + k] & 0x3Fu);
            }
            if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            i += extra + 1;
        }
        return true;
    }

    // XML forbids an attribute twice on one element, but JUCE's parser accepts it
    // and its value tree then keeps both: the parameter reads the first, a save
    // writes the last, and the project would reopen differently from how it was
    // saved. Such a document is treated as the malformed one it is.
    bool hasRepeatedAttribute (const juce::XmlElement& e)
    {
        for (int i = 0; i < e.getNumAttributes(); ++i)
            for (int j = i + 1; j < e.getNumAttributes(); ++j)
                if (e.getAttributeName (i) == e.getAttributeName (j))
                    return true;

        for (auto* child : e.getChildIterator())
            if (hasRepeatedAttribute (*child))
                return true;

        return false;
    }

    // A parameter value that reads as NaN or infinity would reach a switch
    // parameter unchanged and then the host; no save of ours ever writes one.
    bool hasNonFiniteValue (const juce::XmlElement& root)
    {
        for (auto* child : root.getChildIterator())
            if (child->hasAttribute ("value") && ! std::isfinite (child->getDoubleAttribute ("value")))
                return true;

        return false;
    }

    // JUCE's parser never returns from a processing instruction followed by text
    // inside an element ("<A><?x?>e"): it skips the instruction, meets the text,
    // rolls back to before the instruction and starts again. Its own writer puts
    // none anywhere but the leading declaration, so text with any other is not a
    // state of ours, and parsing it would hang the host.
    bool hasInnerProcessingInstruction (const juce::String& text)
    {
        const auto start = text.trimStart();
        auto rest = start.startsWith ("<?") ? start.fromFirstOccurrenceOf ("?>", false, false) : start;
        return rest.contains ("<?");
    }

    // Counts one audio callback in flight for as long as it lives.
    struct CallbackScope
    {
        CallbackScope (std::atomic<uint32_t>& s, std::atomic<uint32_t>& f) noexcept : finished (f)
        {
            s.fetch_add (1, std::memory_order_seq_cst);
        }
        ~CallbackScope() { finished.fetch_add (1, std::memory_order_release); }
        std::atomic<uint32_t>& finished;
    };
}

//==============================================================================
HalvoHostProcessor::HalvoHostProcessor()
    : AudioProcessor (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                       .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "HalvoHost", createParameterLayout())
{
    scratch.calloc ((size_t) scratchSize);
    tailScratch.calloc ((size_t) (LatencyDelay::MAX_CHANNELS * LATENCY_SAMPLES));

    // The defaults equal the parameters' defaults; the parameters themselves are
    // not read until preparation.
    connectConn (sendLConn, 1);
    connectConn (sendRConn, 2);
    connectConn (retLConn, 1);
    connectConn (retRConn, 2);

    startTimer (50);
}

HalvoHostProcessor::~HalvoHostProcessor()
{
    stopTimer();

    const std::lock_guard<std::mutex> lock (connectionLock);
    for (auto* conn : connections())
        disconnectConn (*conn);
}

//==============================================================================
const juce::String HalvoHostProcessor::getName() const      { return "TRYM HOST"; }
double HalvoHostProcessor::getTailLengthSeconds() const     { return 0.0; }
bool HalvoHostProcessor::acceptsMidi() const                { return false; }
bool HalvoHostProcessor::producesMidi() const               { return false; }
bool HalvoHostProcessor::isMidiEffect() const               { return false; }
bool HalvoHostProcessor::hasEditor() const                  { return true; }
int HalvoHostProcessor::getNumPrograms()                    { return 1; }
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
// [message thread / preparation] A mapping that the audio thread may have loaded
// is unmapped only once every callback that started before it was taken out has
// finished. The exchange and the callbacks' start counter are both sequentially
// consistent, so any callback that starts after we read the counter loads the new
// pointer; we therefore wait at most for the one block in flight, and the audio
// thread itself never waits or allocates for this.
void HalvoHostProcessor::retireMapping (TrymIPC::ChannelSegment* old)
{
    if (old == nullptr)
        return;

    waitForCallbacksInFlight();

    // Only now: a callback still running on the old mapping would set it back to 1,
    // and the companion would see an abandoned channel as active for good.
    old->pluginActive.store (0, std::memory_order_relaxed);
    TrymIPC::unmapChannel (old);
}

// [message thread / preparation] Returns once every callback that had started
// when it was called has finished; the audio thread never waits for this.
void HalvoHostProcessor::waitForCallbacksInFlight()
{
    const uint32_t started = callbacksStarted.load (std::memory_order_seq_cst);
    while ((int32_t) (callbacksFinished.load (std::memory_order_acquire) - started) < 0)
        std::this_thread::sleep_for (std::chrono::microseconds (100));
}

void HalvoHostProcessor::connectConn (ShmConn& conn, int channelNumber)
{
    retireMapping (conn.segment.exchange (nullptr, std::memory_order_seq_cst));

    // The number is recorded before the attempt so that a failed channel is
    // retried by the next reconnection pass rather than forgotten.
    conn.channel.store (channelNumber, std::memory_order_relaxed);

    if (auto* segment = TrymIPC::openChannelForPlugin (channelNumber))
    {
        conn.sendCursor.attach (segment->sendRing);

        // A return switched to mid-stream would first play whatever waits in its
        // ring: audio from an earlier session, and a delay that never goes away.
        // Skipped before the audio thread can see the mapping, unless the other
        // return role is already consuming that ring (then there is nothing stale,
        // and a second writer of its index must be avoided).
        if (isReturnRole (conn))
        {
            const auto& other = &conn == &retLConn ? retRConn : retLConn;
            if (other.segment.load (std::memory_order_relaxed) == nullptr
                || other.channel.load (std::memory_order_relaxed) != channelNumber)
                TrymIPC::ringFlushConsumer (segment->returnRing);
        }

        conn.segment.store (segment, std::memory_order_release);
    }
}

void HalvoHostProcessor::disconnectConn (ShmConn& conn)
{
    retireMapping (conn.segment.exchange (nullptr, std::memory_order_seq_cst));
    conn.channel.store (0, std::memory_order_relaxed);
}

void HalvoHostProcessor::applyWantedChannel (ShmConn& conn, int wanted)
{
    if (wanted == TrymIPC::CHANNEL_OFF)
        disconnectConn (conn);
    else if (conn.segment.load (std::memory_order_relaxed) == nullptr
             || conn.channel.load (std::memory_order_relaxed) != wanted)
        connectConn (conn, wanted);
}

//==============================================================================
// [host's preparation thread]
void HalvoHostProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const bool accepted = maximumExpectedSamplesPerBlock >= 1 && maximumExpectedSamplesPerBlock <= MAX_BLOCK_SIZE;

    // Outside the lock: the host hears of the latency from inside this call, and a
    // host that prepares again from that notice must not find the lock taken.
    if (accepted)
        setLatencySamples (LATENCY_SAMPLES);

    const std::lock_guard<std::mutex> lock (connectionLock);

    // Sequentially consistent, like the callbacks' start counter: a callback that
    // starts after the wait below sees `prepared` false and touches nothing.
    prepared.store (false, std::memory_order_seq_cst);

    if (! accepted)
        return;

    // Flushing a send ring makes this thread its producer for a moment, and the
    // delay line is the audio thread's: both wait for the block in flight.
    waitForCallbacksInFlight();

    bypassDelay.clear();
    bypassTail = 0;

    bypassParam = dynamic_cast<juce::AudioParameterBool*> (apvts.getParameter (PARAM_BYPASS));
    monoParam   = dynamic_cast<juce::AudioParameterBool*> (apvts.getParameter (PARAM_MONO));
    sendLParam  = dynamic_cast<juce::AudioParameterInt*> (apvts.getParameter (PARAM_SEND_L));
    sendRParam  = dynamic_cast<juce::AudioParameterInt*> (apvts.getParameter (PARAM_SEND_R));
    retLParam   = dynamic_cast<juce::AudioParameterInt*> (apvts.getParameter (PARAM_RET_L));
    retRParam   = dynamic_cast<juce::AudioParameterInt*> (apvts.getParameter (PARAM_RET_R));

    applyWantedChannel (sendLConn, sendLParam->get());
    applyWantedChannel (sendRConn, sendRParam->get());
    applyWantedChannel (retLConn, retLParam->get());
    applyWantedChannel (retRConn, retRParam->get());

    const auto rate = (uint32_t) sampleRate;
    for (auto* conn : connections())
    {
        if (auto* segment = conn->segment.load (std::memory_order_relaxed))
        {
            segment->sampleRate.store (rate, std::memory_order_relaxed);
            segment->blockSize.store (maximumExpectedSamplesPerBlock, std::memory_order_relaxed);
            TrymIPC::ringFlushProducer (segment->sendRing);
            TrymIPC::ringFlushConsumer (segment->returnRing);
            conn->sendCursor.attach (segment->sendRing);
        }
    }

    prepared.store (true, std::memory_order_release);
}

void HalvoHostProcessor::releaseResources() {}

// [message thread]
void HalvoHostProcessor::timerCallback()
{
    if (! reconnectPending.load (std::memory_order_acquire))
        return;

    // Lowered before the numbers are read: a block that posts newer numbers after
    // this point raises the flag again and is picked up by the next tick.
    reconnectPending.store (false, std::memory_order_relaxed);

    const std::lock_guard<std::mutex> lock (connectionLock);
    auto conns = connections();
    for (size_t i = 0; i < conns.size(); ++i)
        applyWantedChannel (*conns[i], wantedChannels[i].load (std::memory_order_relaxed));
}

//==============================================================================
// [audio thread] Never allocates, locks, maps or calls the system.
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
    const CallbackScope inFlight (callbacksStarted, callbacksFinished);
    const juce::ScopedNoDenormals noDenormals;

    const int numChannels = buffer.getNumChannels();
    // Sequentially consistent, to pair with preparation's wait for callbacks in flight.
    if (! prepared.load (std::memory_order_seq_cst) || numChannels == 0)
        return;

    const int n = buffer.getNumSamples();
    const bool stereoBuffer = numChannels > 1;
    const int delayChannels = juce::jmin (numChannels, LatencyDelay::MAX_CHANNELS);

    bypassActive.exchange (bypassParam->get() ? 1 : 0);
    monoActive.exchange (monoParam->get() ? 1 : 0);

    const int wanted[4] = { sendLParam->get(), sendRParam->get(), retLParam->get(), retRParam->get() };
    if (wanted[0] != sendLConn.channel.load (std::memory_order_relaxed)
        || wanted[1] != sendRConn.channel.load (std::memory_order_relaxed)
        || wanted[2] != retLConn.channel.load (std::memory_order_relaxed)
        || wanted[3] != retRConn.channel.load (std::memory_order_relaxed))
    {
        for (size_t i = 0; i < 4; ++i)
            wantedChannels[i].store (wanted[i], std::memory_order_relaxed);
        // Release: a timer that sees the flag also sees the four numbers.
        reconnectPending.store (true, std::memory_order_release);
    }

    inputPeakL.store (peakOf (buffer, 0, n), std::memory_order_relaxed);
    inputPeakR.store (peakOf (buffer, stereoBuffer ? 1 : 0, n), std::memory_order_relaxed);

    if (hostBypassed || bypassActive.load (std::memory_order_relaxed) != 0)
    {
        // The input, exactly as late as the host believes every block to be.
        bypassDelay.process (buffer.getArrayOfReadPointers(), buffer.getArrayOfWritePointers(), delayChannels, n, n);
        bypassTail = LATENCY_SAMPLES;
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

    auto* sendL = sendLConn.segment.load (std::memory_order_seq_cst);
    auto* sendR = sendRConn.segment.load (std::memory_order_seq_cst);
    auto* retL  = retLConn.segment.load (std::memory_order_seq_cst);
    auto* retR  = retRConn.segment.load (std::memory_order_seq_cst);
    const bool anyMapped = sendL != nullptr || sendR != nullptr || retL != nullptr || retR != nullptr;

    if (fitsRings && anyMapped)
    {
        for (auto* segment : { sendL, sendR, retL, retR })
            if (segment != nullptr)
                segment->pluginActive.store (1, std::memory_order_relaxed);

        if (heartbeatCounter.fetch_add (1) >= 99)
        {
            heartbeatCounter.exchange (0);
            if (auto* polled = sendL != nullptr ? sendL : sendR)
                appConnected.store (polled->heartbeat.exchange (0) != 0, std::memory_order_relaxed);
            else
                appConnected.store (false, std::memory_order_relaxed);
        }

        const float* sourceL = buffer.getReadPointer (0);
        const float* sourceR = buffer.getReadPointer (stereoBuffer ? 1 : 0);

        if (monoActive.load (std::memory_order_relaxed) == 0
            && sendLConn.channel.load (std::memory_order_relaxed) != sendRConn.channel.load (std::memory_order_relaxed))
        {
            if (sendL != nullptr) TrymIPC::ringPush (sendL->sendRing, sendLConn.sendCursor, sourceL, n);
            if (sendR != nullptr) TrymIPC::ringPush (sendR->sendRing, sendRConn.sendCursor, sourceR, n);
        }
        else if (sendL != nullptr)
        {
            TrymIPC::ringPush (sendL->sendRing, sendLConn.sendCursor, sourceL, n);
        }
    }

    // Fed after the sends have read the input and before the returns overwrite it.
    bypassDelay.process (buffer.getArrayOfReadPointers(), tailOut, delayChannels, n, tail);

    bool returned = false;

    if (! fitsRings)
    {
        buffer.clear();
    }
    else if (! anyMapped)
    {
        // Nothing mapped: silence, with the levels and the liveness flag left as they were.
        buffer.clear();
    }
    else
    {
        returned = pullReturns (buffer, retL, retR);
        if (! returned)
            buffer.clear();
    }

    if (tail > 0)
    {
        for (int ch = 0; ch < delayChannels; ++ch)
            juce::FloatVectorOperations::copy (buffer.getWritePointer (ch), tailOut[ch], tail);
        returned = true;
    }

    if (returned)
    {
        outputPeakL.store (peakOf (buffer, 0, n), std::memory_order_relaxed);
        outputPeakR.store (peakOf (buffer, stereoBuffer ? 1 : 0, n), std::memory_order_relaxed);
    }
    else if (! fitsRings || anyMapped)
    {
        outputPeakL.store (0.0f, std::memory_order_relaxed);
        outputPeakR.store (0.0f, std::memory_order_relaxed);
    }
}

// [audio thread] Replaces the buffer with what the returns hold; false when
// neither side had a whole block, and the buffer is then to be silenced.
bool HalvoHostProcessor::pullReturns (juce::AudioBuffer<float>& buffer, TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR)
{
    const int n = buffer.getNumSamples();
    const bool stereoBuffer = buffer.getNumChannels() > 1;
    float* outL = buffer.getWritePointer (0);
    float* outR = buffer.getWritePointer (stereoBuffer ? 1 : 0);

    // Whatever the companion wrote is played only once every NaN and infinity
    // in it is gone: one of them would silence the host's mix bus for good.
    auto pull = [n] (TrymIPC::ChannelSegment* segment, float* dest)
    {
        if (segment == nullptr || ! TrymIPC::ringPull (segment->returnRing, dest, n))
            return false;
        TrymIPC::zeroNonFinite (dest, (uint32_t) n);
        return true;
    };

    if (monoActive.load (std::memory_order_relaxed) != 0)
    {
        const bool returned = pull (retL, outL);
        if (returned && stereoBuffer)
            juce::FloatVectorOperations::clear (outR, n);
        return returned;
    }

    if (retLConn.channel.load (std::memory_order_relaxed) == retRConn.channel.load (std::memory_order_relaxed))
    {
        const bool returned = pull (retL, outL);
        if (returned && stereoBuffer)
            juce::FloatVectorOperations::copy (outR, outL, n);
        return returned;
    }

    // A one-channel buffer still consumes the right return, so that its ring does
    // not fill up; scratch, sized for any block the rings carry, takes it.
    float* rightDest = stereoBuffer ? outR : scratch.get();

    const bool left = pull (retL, outL);
    const bool right = pull (retR, rightDest);

    if (! left)
        juce::FloatVectorOperations::clear (outL, n);
    if (stereoBuffer && ! right)
        juce::FloatVectorOperations::clear (outR, n);

    return left || right;
}

//==============================================================================
void HalvoHostProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    destData.reset();
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

// [host's thread] The blob is "VC2!", a length, UTF-8 XML text and a zero byte.
// The checks are those of JUCE's getXmlFromBinary, with one more: the text must
// be well-formed UTF-8. JUCE's decoder steps over the continuation bytes that a
// lead byte announces without looking at them (and its own validity check lets
// malformed ones through), so damaged text could make the XML parser read past
// the end of its buffer; such a blob is ignored like any other unusable one.
void HalvoHostProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    constexpr juce::uint32 magic = 0x21324356;
    constexpr int headerSize = 8;

    if (data == nullptr || sizeInBytes <= headerSize)
        return;

    const auto* bytes = static_cast<const char*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != magic)
        return;

    const auto textLength = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (textLength <= 0)
        return;

    // A length beyond the data is not an error: what is there is used.
    const int available = juce::jmin (textLength, sizeInBytes - headerSize);
    const char* text = bytes + headerSize;
    if (! isWellFormedUtf8 (text, available))
        return;

    const auto document = juce::String::fromUTF8 (text, available);
    if (hasInnerProcessingInstruction (document))
        return;

    auto xml = juce::parseXML (document);

    // Projects saved with the root in another letter case are still ours.
    if (xml != nullptr && xml->getTagName().equalsIgnoreCase (apvts.state.getType().toString())
        && ! hasRepeatedAttribute (*xml) && ! hasNonFiniteValue (*xml))
        apvts.replaceState (juce::ValueTree::fromXml (*xml));
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new HalvoHostProcessor();
}
