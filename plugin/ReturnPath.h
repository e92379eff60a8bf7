#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

#include "ipc/TrymIPC.h"

//==============================================================================
// Time as an offline render's wait sees it. The tests hand in their own, so that
// waits measured in seconds are counted instead of slept.
class WaitClock
{
public:
    virtual ~WaitClock() = default;
    virtual int64_t nowMicros() noexcept = 0;
    virtual void pause (int64_t micros) noexcept = 0;

    // The machine's monotonic clock and a real sleep.
    static WaitClock& steady() noexcept;
};

//==============================================================================
// What comes back from the companion: each return's liveness, the pull of each
// block from the return rings, the rule that keeps split sides together, and an
// offline render's wait for the companion's answer. Its state is the audio
// thread's, or preparation's while no callback runs.
//
// Every return side has one model of whether the companion serves it, built only
// from what its own channel shows: frames arriving in its return ring (the
// companion's write index moving) and the companion's heartbeat word, read with
// plain loads (the heartbeat poll, not this, consumes it). Real time, offline,
// split, same-channel and Mono returns, and tracks that only return, all go
// through it.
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

    // [audio thread] Once per block, before the returns are waited for or pulled:
    // what each return's channel shows now. `frames` is the block's length.
    // `channelL` and `channelR` are the sides' channel numbers: a side moved to
    // another channel starts afresh even when its new mapping lands at the old
    // address.
    void observe (TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR, int channelL, int channelR,
                  Routing routing, int frames) noexcept;

    // [audio thread, offline only] Waits, with short pauses, until each return the
    // model expects to be served holds `frames`. A side that is not there within
    // the bound is stalled: it is not waited for again until the companion writes
    // into it once more. So a render waits at most OFFLINE_WAIT_LIMIT_MS per stall.
    void awaitReturns (TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR, Routing routing, uint32_t frames) noexcept;

    // [audio thread] Replaces the buffer with what the returns hold; false when
    // neither side had a whole block, and the buffer is then to be silenced.
    // `spare` takes the right return of a one-channel buffer and holds any block
    // the rings carry.
    bool pull (juce::AudioBuffer<float>& buffer, TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR,
               Routing routing, float* spare) noexcept;

    // [audio thread] Whether the companion wrote into a return since the last call.
    bool takeArrivalSincePoll() noexcept;

    // [audio thread] Whether the companion wrote into a return in this block.
    bool arrivedThisBlock() const noexcept     { return left.arrived || right.arrived; }

    // [audio thread, or preparation while no callback runs] A new stream: after
    // a preparation, or at the start of an offline render. What the model knows
    // of the companion stays.
    void forgetStreamHistory() noexcept;

    // [preparation, or a test before any callback] Whose time the offline wait goes by.
    void setClock (WaitClock& c) noexcept      { clock = &c; }

    // The bound on one offline wait, and the shorter one for a split side while
    // the other side is already there.
    static constexpr int64_t OFFLINE_WAIT_LIMIT_MS = 1000;
    static constexpr int64_t UNSERVED_AFTER_MS = 250;

    // Frames of the stream for which one arrival still counts as the companion
    // being there, for an offline render to wait for it (about 1.4 s at 48 kHz).
    static constexpr int EVIDENCE_FRAMES = 1 << 16;

private:
    // One return side's liveness. All of it the audio thread's.
    struct Side
    {
        const TrymIPC::ChannelSegment* seen = nullptr; // the mapping the rest describes
        int seenChannel = 0;                    // and its channel
        uint32_t lastWrite = 0;                 // the companion's write index at the last look
        bool writeKnown = false;                // lastWrite was read from `seen`
        bool arrived = false;                   // the write index moved since the block before
        bool heard = false;                     // the heartbeat word was set at this block's look
        bool stalled = false;                   // waited for in vain; not waited for until it is written again
        int framesSinceArrival = NOT_LIVE;      // stream frames since the write index last moved

        // True when the side starts afresh (another mapping or channel).
        bool look (const TrymIPC::ChannelSegment* segment, int channel, int frames) noexcept;

        // Served lately: frames came within `window` frames of the stream.
        bool isLive (int window) const noexcept
        {
            return seen != nullptr && ! stalled && framesSinceArrival < window;
        }

        // An offline render waits for this side: the companion showed itself on
        // its channel lately and has not since failed to answer.
        bool isExpected() const noexcept
        {
            return seen != nullptr && ! stalled && (heard || framesSinceArrival < EVIDENCE_FRAMES);
        }
    };

    static constexpr int NOT_LIVE = 1 << 30;

    // The split rule's window: a side that brought no frames for this long is not
    // held for, whatever it did before. Three blocks, and never less than twice
    // the latency: a companion late by more than that has missed its answer
    // anyway, and both sides silent for longer would be a dropout of their own.
    static int liveWindow (int frames) noexcept { return juce::jmax (3 * frames, 2048); }

    Side left, right;
    bool arrivalSincePoll = false;

    // Split returns. A hold silences both sides for a block while one has its
    // block and the other, still live, has not; it lasts no longer than the live
    // window. Each side then counts the frames it is behind the steady delay: a
    // held block puts both behind, and a block the other side played without it
    // puts the missing side behind. A side that holds more than a block skips
    // what it is behind (both by the same while both play), so that no hold and no
    // late side leaves either later than before, or the two apart. A side that
    // stays silent for longer than the lag window has stopped rather than lagged:
    // what it comes back with is a new stream, and nothing is skipped from that.
    static int lagWindow (int frames) noexcept { return 4 * liveWindow (frames); }
    int heldFrames = 0;
    uint32_t behindL = 0, behindR = 0;

    WaitClock* clock = &WaitClock::steady();
};
