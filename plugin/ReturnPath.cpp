#include "ReturnPath.h"

#include <chrono>
#include <thread>

namespace
{
    // [audio thread] Frames waiting in a return ring, 0 for none. A lost stream
    // (more waiting than the ring holds) is re-synchronised here by the link's own
    // rule, so that it counts as empty rather than as four billion frames.
    uint32_t framesWaiting (TrymIPC::ChannelSegment* segment) noexcept
    {
        if (segment == nullptr)
            return 0;
        const uint32_t waiting = TrymIPC::ringFill (segment->returnRing);
        if (! TrymIPC::isLostStream (waiting))
            return waiting;
        float unused;
        TrymIPC::ringPull (segment->returnRing, &unused, 0);
        return 0;
    }

    // [audio thread] Drops up to `frames` of the oldest frames waiting, through
    // `spare` (which holds any block the rings carry).
    void skipFrames (TrymIPC::ChannelSegment* segment, uint32_t frames, float* spare) noexcept
    {
        while (frames > 0)
        {
            const uint32_t n = juce::jmin (frames, TrymIPC::RING_CAPACITY);
            if (! TrymIPC::ringPull (segment->returnRing, spare, (int) n))
                return;
            frames -= n;
        }
    }

    class SteadyClock final : public WaitClock
    {
    public:
        int64_t nowMicros() noexcept override
        {
            return std::chrono::duration_cast<std::chrono::microseconds> (
                       std::chrono::steady_clock::now().time_since_epoch()).count();
        }
        void pause (int64_t micros) noexcept override
        {
            std::this_thread::sleep_for (std::chrono::microseconds (micros));
        }
    };
}

WaitClock& WaitClock::steady() noexcept
{
    static SteadyClock clock;
    return clock;
}

//==============================================================================
// [audio thread] A side that is mapped anew starts with no history: what the
// old mapping showed says nothing about the new channel.
bool ReturnPath::Side::look (const TrymIPC::ChannelSegment* segment, int channel, int frames) noexcept
{
    const bool afresh = segment != seen || channel != seenChannel;
    if (afresh)
    {
        seen = segment;
        seenChannel = channel;
        writeKnown = false;
        stalled = false;
        framesSinceArrival = NOT_LIVE;
    }
    arrived = heard = false;
    if (segment == nullptr)
        return afresh;

    // At the first look, frames already waiting came after the mapping was made:
    // connecting a return empties its ring.
    const uint32_t w = segment->returnRing.writeIndex.load (std::memory_order_relaxed);
    if (writeKnown)
        arrived = w != lastWrite;
    else
    {
        const uint32_t waiting = TrymIPC::ringFill (segment->returnRing);
        arrived = waiting > 0 && ! TrymIPC::isLostStream (waiting);
    }
    lastWrite = w;
    writeKnown = true;
    heard = segment->heartbeat.load (std::memory_order_relaxed) != 0;

    if (arrived)
    {
        framesSinceArrival = 0;
        stalled = false;
    }
    else if (frames > 0)
    {
        framesSinceArrival = juce::jmin (framesSinceArrival + frames, NOT_LIVE);
    }
    return afresh;
}

void ReturnPath::observe (TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR, int channelL, int channelR,
                          Routing routing, int frames) noexcept
{
    // What a side was behind belongs to its old stream: skipped from a new one,
    // or after the two sides stopped being read apart, it would play early.
    if (left.look (retL, channelL, frames) || routing != Routing::split)
        behindL = 0;
    // Mono and a shared return read the left side only; the right one's look
    // still counts for whether the companion is there.
    if (right.look (retR, channelR, routing == Routing::split ? frames : 0) || routing != Routing::split)
        behindR = 0;
    arrivalSincePoll = arrivalSincePoll || arrivedThisBlock();
}

bool ReturnPath::takeArrivalSincePoll() noexcept
{
    const bool arrived = arrivalSincePoll;
    arrivalSincePoll = false;
    return arrived;
}

// [audio thread, or preparation while no callback runs]
void ReturnPath::forgetStreamHistory() noexcept
{
    heldFrames = 0;
    behindL = behindR = 0;
}

//==============================================================================
// [audio thread, offline only]
void ReturnPath::awaitReturns (TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR,
                               Routing routing, uint32_t frames) noexcept
{
    const bool awaitL = retL != nullptr && left.isExpected();
    const bool awaitR = routing == Routing::split && retR != nullptr && right.isExpected();
    if (! awaitL && ! awaitR)
        return;

    const int64_t start = clock->nowMicros();
    int64_t oneReadySince = -1;

    for (;;)
    {
        const bool readyL = ! awaitL || TrymIPC::ringFill (retL->returnRing) >= frames;
        const bool readyR = ! awaitR || TrymIPC::ringFill (retR->returnRing) >= frames;
        if (readyL && readyR)
            return;

        const int64_t now = clock->nowMicros();
        if (awaitL && awaitR && (readyL || readyR))
        {
            // The companion serves one side and not, or not yet, the other.
            if (oneReadySince < 0)
                oneReadySince = now;
            else if (now - oneReadySince >= UNSERVED_AFTER_MS * 1000)
            {
                (readyL ? right : left).stalled = true;
                return;
            }
        }

        if (now - start >= OFFLINE_WAIT_LIMIT_MS * 1000)
        {
            left.stalled = left.stalled || (awaitL && ! readyL);
            right.stalled = right.stalled || (awaitR && ! readyR);
            return;
        }

        clock->pause (100);
    }
}

//==============================================================================
bool ReturnPath::pull (juce::AudioBuffer<float>& buffer, TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR,
                       Routing routing, float* spare) noexcept
{
    const int n = buffer.getNumSamples();
    const bool stereoBuffer = buffer.getNumChannels() > 1;
    float* outL = buffer.getWritePointer (0);
    float* outR = buffer.getWritePointer (stereoBuffer ? 1 : 0);

    // Whatever the companion wrote is played only once every NaN and infinity
    // in it is gone: one of them would silence the host's mix bus for good.
    auto take = [n] (TrymIPC::ChannelSegment* segment, float* dest)
    {
        if (segment == nullptr || ! TrymIPC::ringPull (segment->returnRing, dest, n))
            return false;
        TrymIPC::zeroNonFinite (dest, (uint32_t) n);
        return true;
    };

    if (routing == Routing::mono)
    {
        const bool returned = take (retL, outL);
        if (returned && stereoBuffer)
            juce::FloatVectorOperations::clear (outR, n);
        return returned;
    }

    if (routing == Routing::sameChannel)
    {
        const bool returned = take (retL, outL);
        if (returned && stereoBuffer)
            juce::FloatVectorOperations::copy (outR, outL, n);
        return returned;
    }

    // A one-channel buffer still consumes the right return, so that its ring does
    // not fill up; the spare block takes it.
    float* rightDest = stereoBuffer ? outR : spare;

    // Two sides from two rings: when one is late by part of a block and the other
    // is read anyway, the late one is a block behind from then on, for good. So
    // while both are live they are read together or not at all, for no longer
    // than the live window: a side that is not served, or stopped, does not hold
    // the other back.
    const uint32_t waitingL = framesWaiting (retL), waitingR = framesWaiting (retR);
    const bool haveL = waitingL >= (uint32_t) n, haveR = waitingR >= (uint32_t) n;
    const int window = liveWindow (n);
    if (n > 0 && haveL != haveR && heldFrames < window
        && retL != nullptr && left.isLive (window) && retR != nullptr && right.isLive (window))
    {
        heldFrames += n;
        behindL += (uint32_t) n;
        behindR += (uint32_t) n;
        return false;
    }

    if (n > 0)
    {
        heldFrames = 0;
        uint32_t surplusL = haveL ? waitingL - (uint32_t) n : 0;
        uint32_t surplusR = haveR ? waitingR - (uint32_t) n : 0;
        if (haveL && haveR)
        {
            // The side further behind catches up with the other first, then both
            // skip together what they are both behind.
            const bool rightFurther = behindR > behindL;
            const uint32_t catchUp = juce::jmin (rightFurther ? behindR - behindL : behindL - behindR,
                                                 rightFurther ? surplusR : surplusL);
            skipFrames (rightFurther ? retR : retL, catchUp, spare);
            (rightFurther ? behindR : behindL) -= catchUp;
            (rightFurther ? surplusR : surplusL) -= catchUp;

            const uint32_t skip = juce::jmin (juce::jmin (behindL, behindR), juce::jmin (surplusL, surplusR));
            skipFrames (retL, skip, spare);
            skipFrames (retR, skip, spare);
            behindL -= skip;
            behindR -= skip;
        }
        else if (haveL || haveR)
        {
            auto* playing = haveL ? retL : retR;
            auto& playingBehind = haveL ? behindL : behindR;
            const uint32_t skip = juce::jmin (playingBehind, haveL ? surplusL : surplusR);
            skipFrames (playing, skip, spare);
            playingBehind -= skip;
            (haveL ? behindR : behindL) += (uint32_t) n;
        }

        // A side silent for longer than the lag window has stopped, not lagged.
        const int lag = lagWindow (n);
        if (retL == nullptr || left.framesSinceArrival >= lag || behindL > (uint32_t) lag)
            behindL = 0;
        if (retR == nullptr || right.framesSinceArrival >= lag || behindR > (uint32_t) lag)
            behindR = 0;
    }

    const bool leftTaken = take (retL, outL);
    const bool rightTaken = take (retR, rightDest);

    if (! leftTaken)
        juce::FloatVectorOperations::clear (outL, n);
    if (stereoBuffer && ! rightTaken)
        juce::FloatVectorOperations::clear (outR, n);

    return leftTaken || rightTaken;
}
