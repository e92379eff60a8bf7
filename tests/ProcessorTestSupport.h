#pragma once

#include "PluginProcessor.h"
#include "ShmTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

// Reaches the processor's private connection state, which a host never sees but
// which the tests must check.
struct HalvoHostProcessorTestAccess
{
    using P = HalvoHostProcessor;
    static P::ShmConn& conn (P& p, int role) { return *p.connections()[(size_t) role]; }
    static void connect (P& p, int role, int ch) { p.connectConn (conn (p, role), ch); }
    static void disconnect (P& p, int role) { p.disconnectConn (conn (p, role)); }
    static void apply (P& p, int role, int wanted) { p.applyWantedChannel (conn (p, role), wanted); }
    static bool reconnectPending (P& p) { return p.reconnectPending.load(); }
    static bool prepared (P& p) { return p.prepared.load(); }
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
                    TrymIPC::ringPull (s->sendRing, drain.data(), (int) TrymIPC::ringFill (s->sendRing));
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
} // namespace halvo_test
