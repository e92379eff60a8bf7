#pragma once

#include "PluginProcessor.h"
#include "ShmTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

// Reaches the processor's private connection state, which a host never sees but
// which the tests must check.
struct HalvoHostProcessorTestAccess
{
    using P = HalvoHostProcessor;
    static P::ShmConn& conn (P& p, int role) { return *p.links.all()[(size_t) role]; }
    static void connect (P& p, int role, int ch) { p.links.connectConn (conn (p, role), ch); }
    static void disconnect (P& p, int role) { p.links.disconnectConn (conn (p, role)); }
    static void apply (P& p, int role, int wanted) { p.links.applyWantedChannel (conn (p, role), wanted); }
    static bool prepared (P& p) { return p.prepared.load(); }
    static bool followsParameters (P& p) { return p.links.follows (p.wantedChannels()); }
    static void setClock (P& p, WaitClock& c) { p.returns.setClock (c); }
    static int scratchSize (P& p) { return p.scratchSize; }
    static const float* scratch (P& p) { return p.scratch.get(); }
};

namespace juce::detail { bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); }

namespace halvo_test
{
// Delivers the message thread's queued work (attachment updates, repaints) for
// about `ms` milliseconds, as a running host's event loop would.
inline void pumpMessages (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
}

using Access = HalvoHostProcessorTestAccess;
enum Role { sendL, sendR, retL, retR };

inline void setParam (HalvoHostProcessor& p, const juce::String& id, float plainValue)
{
    auto* param = p.apvts.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}

inline void setChannels (HalvoHostProcessor& p, int sl, int sr, int rl, int rr)
{
    setParam (p, HalvoHostProcessor::PARAM_SEND_L, (float) sl);
    setParam (p, HalvoHostProcessor::PARAM_SEND_R, (float) sr);
    setParam (p, HalvoHostProcessor::PARAM_RET_L, (float) rl);
    setParam (p, HalvoHostProcessor::PARAM_RET_R, (float) rr);
}

// The companion's own view of a channel object, mapped separately.
struct CompanionView
{
    explicit CompanionView (int ch) : segment (TrymIPC::openExistingChannel (ch, true)) {}
    ~CompanionView() { TrymIPC::unmapChannel (segment); }
    TrymIPC::ChannelSegment* operator->() const { return segment; }
    explicit operator bool() const { return segment != nullptr; }

    void pushReturn (const std::vector<float>& frames) const
    {
        const float* s[1] = { frames.data() };
        TrymIPC::ringPush (segment->returnRing, s, (int) frames.size(), 0);
    }

    TrymIPC::ChannelSegment* segment;
    JUCE_DECLARE_NON_COPYABLE (CompanionView)
};

// A companion on its own thread: drains every send ring of the listed channels,
// keeps each return ring topped up with `value` and keeps the heartbeat alive.
// The channel objects must exist before it starts.
struct StreamingCompanion
{
    StreamingCompanion (std::vector<int> channels, float value)
    {
        for (int ch : channels)
            views.push_back (TrymIPC::openExistingChannel (ch, true));

        worker = std::thread ([this, value]
        {
            std::vector<float> drain (TrymIPC::RING_CAPACITY), fill (512, value);
            const float* src[1] = { fill.data() };
            while (! stop.load())
            {
                for (auto* s : views)
                {
                    // A flush racing this read can make the fill read as about 2^32.
                    const uint32_t waiting = std::min (TrymIPC::ringFill (s->sendRing), TrymIPC::RING_CAPACITY);
                    TrymIPC::ringPull (s->sendRing, drain.data(), (int) waiting);
                    if (TrymIPC::ringFill (s->returnRing) < 8192)
                        TrymIPC::ringPush (s->returnRing, src, 512, 0);
                    s->heartbeat.store (1);
                }
                std::this_thread::yield();
            }
        });
    }

    ~StreamingCompanion()
    {
        stop.store (true);
        worker.join();
        for (auto* s : views)
            TrymIPC::unmapChannel (s);
    }

    std::vector<TrymIPC::ChannelSegment*> views;
    std::atomic<bool> stop { false };
    std::thread worker;
};

inline std::vector<float> ramp (int n, float peak, float phase)
{
    // A signal whose peak is exactly `peak` and whose samples differ from any other ramp.
    std::vector<float> v ((size_t) n);
    for (int i = 0; i < n; ++i)
        v[(size_t) i] = peak * std::sin (phase + 0.05f * (float) i);
    v[0] = peak;
    return v;
}

inline void fillBuffer (juce::AudioBuffer<float>& b, int channel, const std::vector<float>& v)
{
    for (int i = 0; i < b.getNumSamples(); ++i)
        b.setSample (channel, i, v[(size_t) i]);
}

//==============================================================================
// Sample values that say where they came from. A constant signal cannot show a
// block read from the wrong channel, from a stale lap of a ring, shifted, or
// spliced from two reads; these can. Every value is a whole number of 2^-24, below
// 1 in magnitude, so a float holds it exactly and no copy can change it.
namespace tagged
{
constexpr int indexBits = 19;                           // 8 laps of a ring before a tag repeats
constexpr uint32_t indexMask = (1u << indexBits) - 1;
constexpr float unit = 1.0f / 16777216.0f;

// Positive: the companion's frame at `ringIndex` of channel `channel`'s return (1..31).
inline float returnValue (int channel, uint32_t ringIndex)
{
    return (float) (((uint32_t) channel << indexBits) | (ringIndex & indexMask)) * unit;
}

// Negative: the host's input on `side` (0 left, 1 right) at stream frame `t`.
inline float inputValue (int side, int64_t t)
{
    return -(float) ((((uint32_t) side << indexBits) | (uint32_t) (t & indexMask)) + 1u) * unit;
}

struct ReturnTag { int channel; uint32_t index; };

// The channel and index a positive value carries, or false for anything no
// companion frame can be.
inline bool decodeReturn (float v, ReturnTag& tag)
{
    if (! (v > 0.0f && v < 1.0f))
        return false;
    const float scaled = v * 16777216.0f;
    const auto whole = (uint32_t) scaled;
    if ((float) whole != scaled)
        return false;
    tag = { (int) (whole >> indexBits), whole & indexMask };
    return tag.channel >= TrymIPC::FIRST_CHANNEL;
}

// The side a negative value was input on, or -1.
inline int inputSide (float v)
{
    if (! (v < 0.0f && v > -1.0f))
        return -1;
    const float scaled = -v * 16777216.0f;
    const auto whole = (uint32_t) scaled;
    if ((float) whole != scaled || whole == 0)
        return -1;
    return (int) ((whole - 1u) >> indexBits);
}
} // namespace tagged

// A companion on its own thread, like StreamingCompanion, but each return frame
// is tagged::returnValue (channel, ring index): a block pulled whole from one ring
// is a run of consecutive indexes of one channel.
struct SequenceCompanion
{
    explicit SequenceCompanion (std::vector<int> channelList) : channels (std::move (channelList))
    {
        for (int ch : channels)
            views.push_back (TrymIPC::openExistingChannel (ch, true));

        // [companion thread]
        worker = std::thread ([this]
        {
            std::vector<float> drain (TrymIPC::RING_CAPACITY), fill (512);
            const float* src[1] = { fill.data() };
            while (! stop.load())
            {
                for (size_t v = 0; v < views.size(); ++v)
                {
                    auto* s = views[v];
                    if (s == nullptr)
                        continue;
                    // A preparation's flush racing this read can leave more than the
                    // ring holds waiting; a pull of at most a ring's length skips that.
                    const uint32_t sent = std::min (TrymIPC::ringFill (s->sendRing), TrymIPC::RING_CAPACITY);
                    TrymIPC::ringPull (s->sendRing, drain.data(), (int) sent);
                    if (TrymIPC::ringFill (s->returnRing) < 8192)
                    {
                        // This thread is the only producer, so its index stays put until the push.
                        const uint32_t w = s->returnRing.writeIndex.load (std::memory_order_relaxed);
                        for (uint32_t i = 0; i < 512; ++i)
                            fill[i] = tagged::returnValue (channels[v], w + i);
                        TrymIPC::ringPush (s->returnRing, src, 512, 0);
                    }
                    s->heartbeat.store (1);
                }
                std::this_thread::yield();
            }
        });
    }

    ~SequenceCompanion()
    {
        stop.store (true);
        worker.join();
        for (auto* s : views)
            TrymIPC::unmapChannel (s);
    }

    std::vector<int> channels;                  // set before the thread starts, then read-only
    std::vector<TrymIPC::ChannelSegment*> views; // the companion's own mappings, as `channels`
    std::atomic<bool> stop { false };           // written: test thread / read: companion thread
    std::thread worker;
};
} // namespace halvo_test
