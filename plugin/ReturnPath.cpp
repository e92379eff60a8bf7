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
}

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
    // while both are live (each had a whole block lately, or has frames coming)
    // they are read together or not at all; a side that is not served at all does
    // not hold the other back.
    const uint32_t waitingL = framesWaiting (retL), waitingR = framesWaiting (retR);
    const bool haveL = waitingL >= (uint32_t) n, haveR = waitingR >= (uint32_t) n;
    // Frames that keep coming show a side is being served; a remainder that sits
    // there unchanged (a side that stopped part-way through a block) does not, or
    // it would hold the other side back for good.
    const bool grewL = waitingL > lastWaitingLeft, grewR = waitingR > lastWaitingRight;
    const int liveWindow = juce::jmax (4 * n, 8192);
    const bool liveL = retL != nullptr && (grewL || framesSinceLeft < liveWindow);
    const bool liveR = retR != nullptr && (grewR || framesSinceRight < liveWindow);

    if (n > 0) // an empty block shows nothing about either side
    {
        framesSinceLeft = haveL || grewL ? 0 : juce::jmin (framesSinceLeft + n, NOT_LIVE);
        framesSinceRight = haveR || grewR ? 0 : juce::jmin (framesSinceRight + n, NOT_LIVE);
        leftUnserved = leftUnserved && ! haveL;
        rightUnserved = rightUnserved && ! haveR;
    }

    if (liveL && liveR && haveL != haveR)
    {
        if (n > 0)
        {
            lastWaitingLeft = waitingL;
            lastWaitingRight = waitingR;
        }
        return false;
    }

    const bool left = take (retL, outL);
    const bool right = take (retR, rightDest);
    if (n > 0)
    {
        lastWaitingLeft = left ? waitingL - (uint32_t) n : waitingL;
        lastWaitingRight = right ? waitingR - (uint32_t) n : waitingR;
    }

    if (! left)
        juce::FloatVectorOperations::clear (outL, n);
    if (stereoBuffer && ! right)
        juce::FloatVectorOperations::clear (outR, n);

    return left || right;
}

// [audio thread, or preparation while no callback runs]
void ReturnPath::forgetStreamHistory() noexcept
{
    framesSinceLeft = framesSinceRight = NOT_LIVE;
    lastWaitingLeft = lastWaitingRight = 0;
    offlineWaitSuspended = leftUnserved = rightUnserved = false;
}

// [audio thread, offline only]
bool ReturnPath::waitForReturns (TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR, uint32_t frames)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto oneReadySince = start;
    bool oneReady = false;

    for (;;)
    {
        const bool readyL = retL == nullptr || TrymIPC::ringFill (retL->returnRing) >= frames;
        const bool readyR = retR == nullptr || TrymIPC::ringFill (retR->returnRing) >= frames;
        if (readyL && readyR)
            return true;

        const auto now = Clock::now();
        if (readyL || readyR)
        {
            if (! oneReady)
            {
                oneReady = true;
                oneReadySince = now;
            }
            else if (now - oneReadySince >= std::chrono::milliseconds (UNSERVED_AFTER_MS))
            {
                // The companion serves one side only: the other is not waited for
                // until it brings frames of its own.
                (readyL ? rightUnserved : leftUnserved) = true;
                return true;
            }
        }

        if (now - start >= std::chrono::milliseconds (OFFLINE_WAIT_LIMIT_MS))
        {
            offlineWaitSuspended = true;
            return false;
        }

        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
}

std::pair<TrymIPC::ChannelSegment*, TrymIPC::ChannelSegment*>
    ReturnPath::sidesToAwait (TrymIPC::ChannelSegment* retL, TrymIPC::ChannelSegment* retR, bool split) const noexcept
{
    auto* awaitL = retL;
    auto* awaitR = split ? retR : nullptr;
    if (awaitL != nullptr && awaitR != nullptr)
    {
        awaitL = leftUnserved ? nullptr : awaitL;
        awaitR = rightUnserved ? nullptr : awaitR;
    }
    return { awaitL, awaitR };
}
