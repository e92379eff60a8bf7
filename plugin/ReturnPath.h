#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <utility>

#include "ipc/TrymIPC.h"

//==============================================================================
// What comes back from the companion: the pull of each block from the return
// rings, the rule that keeps split sides together, and an offline render's wait
// for the companion's answer. Its state is the audio thread's, or preparation's
// while no callback runs.
class ReturnPath
{
public:
    // How the two outputs are fed from the returns.
    enum class Routing
    {
        mono,           // the left return on the left output; the right output silent
        sameChannel,    // one return ring on both outputs
        split           // the left and right outputs from two return rings
    };

    // [audio thread] Replaces the buffer with what the returns hold; false when
    // neither side had a whole block, and the buffer is then to be silenced.
    // `spare` takes the right return of a one-channel buffer and holds any block
    // the rings carry.
    bool pull (juce::AudioBuffer<float>& buffer, TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR,
               Routing routing, float* spare) noexcept;

    // [audio thread, offline only] Waits, with short sleeps, until each return that
    // is to be read holds `frames`; false when the companion did not get there
    // within the bound.
    bool waitForReturns (TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR, uint32_t frames);

    // [audio thread] The returns an offline render waits for: a split side that
    // the companion does not serve is left out until it brings frames.
    std::pair<TrymIPC::ChannelSegment*, TrymIPC::ChannelSegment*>
        sidesToAwait (TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR, bool split) const noexcept;

    // [audio thread] Offline renders stop waiting once the companion failed to
    // answer in time, until a heartbeat poll hears it again.
    bool isWaitSuspended() const noexcept   { return offlineWaitSuspended; }
    void companionHeard() noexcept          { offlineWaitSuspended = false; }

    // [audio thread, or preparation while no callback runs] A new stream: after
    // a preparation, or at the start of an offline render.
    void forgetStreamHistory() noexcept;

private:
    // Split returns: frames since each side last had a whole block waiting or
    // brought new frames. A side that did lately is live, and while both are live
    // they are read together or not at all, so that one late block cannot leave
    // them apart for good.
    static constexpr int NOT_LIVE = 1 << 30;
    int framesSinceLeft = NOT_LIVE, framesSinceRight = NOT_LIVE;
    uint32_t lastWaitingLeft = 0, lastWaitingRight = 0;         // frames left after the last block

    // Offline renders wait for the companion; after it failed to answer in time,
    // they stop waiting until a heartbeat poll hears it again. A split return side
    // that stays empty while the other is served is not waited for until it
    // brings frames of its own.
    bool offlineWaitSuspended = false;
    bool leftUnserved = false, rightUnserved = false;
    static constexpr int OFFLINE_WAIT_LIMIT_MS = 1000;
    static constexpr int UNSERVED_AFTER_MS = 250;
};
