#include "ChannelConnections.h"

#include <chrono>
#include <thread>

ChannelConnections::~ChannelConnections()
{
    disconnectAll();
}

void ChannelConnections::disconnectAll()
{
    const std::lock_guard<std::mutex> lock (connectionLock);
    for (auto* conn : all())
        disconnectConn (*conn);
}

//==============================================================================
// [message thread / preparation] A mapping that the audio thread may have loaded
// is unmapped only once every callback that started before it was taken out has
// finished. The exchange and the callbacks' start counter are both sequentially
// consistent, so any callback that starts after we read the counter loads the new
// pointer; we therefore wait at most for the one block in flight, and the audio
// thread itself never waits or allocates for this.
void ChannelConnections::retireMapping (TrymIPC::ChannelSegment* old)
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
void ChannelConnections::waitForCallbacksInFlight()
{
    // A callback changing connections itself is one of those in flight.
    const uint32_t started = callbacksStarted.load (std::memory_order_seq_cst) - (changingFromCallback ? 1u : 0u);
    while ((int32_t) (callbacksFinished.load (std::memory_order_acquire) - started) < 0)
        std::this_thread::sleep_for (std::chrono::microseconds (100));
}

void ChannelConnections::connectConn (ShmConn& conn, int channelNumber)
{
    retireMapping (conn.segment.exchange (nullptr, std::memory_order_seq_cst));

    // The number is recorded before the attempt so that a failed channel (or one
    // that another instance holds) is retried by the timer rather than forgotten.
    conn.channel.store (channelNumber, std::memory_order_relaxed);

    // Two instances producing into one send ring, or consuming one return ring,
    // tear each other's blocks apart and swap their audio: a role is used only
    // by the instance that holds its claim. The new claim is taken before the old
    // one goes (only now, with no callback left on the old mapping), so that
    // reconnecting to the same channel never leaves a moment for another
    // instance to take it.
    const auto claim = claims.acquire (channelNumber, roleOf (conn));
    releaseClaim (conn);
    conn.inUseElsewhere.store (claim == TrymIPC::ClaimResult::heldElsewhere, std::memory_order_relaxed);
    conn.claimUnavailable.store (claim == TrymIPC::ClaimResult::unavailable, std::memory_order_relaxed);
    if (claim == TrymIPC::ClaimResult::heldElsewhere)
        return;
    // A claim that cannot be taken at all (no private place for claims) must not
    // stop the plug-in from working: the role then goes on unclaimed, and the
    // window says so.
    if (claim == TrymIPC::ClaimResult::claimed)
        conn.claimedChannel = channelNumber;

    TrymIPC::ObjectIdentity identity;
    auto* segment = TrymIPC::openChannelForPlugin (channelNumber, nullptr, &identity);
    if (segment == nullptr)
    {
        releaseClaim (conn);
        return;
    }

    conn.identity = identity;
    conn.objectWatch.reset();
    conn.sendCursor.attach (segment->sendRing);

    // A channel taken after preparation (a restore, a switch, a retry) tells the
    // companion the stream's format as the channels preparation found did.
    if (streamRate != 0)
    {
        segment->sampleRate.store (streamRate, std::memory_order_relaxed);
        segment->blockSize.store (streamBlock, std::memory_order_relaxed);
    }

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

void ChannelConnections::disconnectConn (ShmConn& conn)
{
    retireMapping (conn.segment.exchange (nullptr, std::memory_order_seq_cst));
    releaseClaim (conn);
    conn.inUseElsewhere.store (false, std::memory_order_relaxed);
    conn.claimUnavailable.store (false, std::memory_order_relaxed);
    conn.channel.store (0, std::memory_order_relaxed);
}

void ChannelConnections::releaseClaim (ShmConn& conn)
{
    if (conn.claimedChannel != 0)
        claims.release (conn.claimedChannel, roleOf (conn));
    conn.claimedChannel = 0;
}

// [message thread] Roles that want a channel but have none (a failed open, a
// claim another instance holds) are tried again, and a mapped object that is no
// longer the one under its name (the companion removed it, or restarted and made
// it anew) is given up for the current one. Nothing happens while all is well.
void ChannelConnections::retryAndReattach (bool lookForReplaced)
{
    for (auto* conn : all())
    {
        const int ch = conn->channel.load (std::memory_order_relaxed);
        if (ch == 0)
            continue;

        // A mapping the companion shrank under us holds zero pages now (see
        // MappingGuard.h): it is given up for the object as it is.
        const auto* segment = conn->segment.load (std::memory_order_relaxed);
        if (segment == nullptr || TrymIPC::mappingFaulted (segment)
            || (lookForReplaced && ! conn->objectWatch.isStillCurrent (ch, *segment, conn->identity)))
            connectConn (*conn, ch);
    }
}

bool ChannelConnections::anyRoleWithoutChannel() const noexcept
{
    for (const auto* conn : { &sendLConn, &sendRConn, &retLConn, &retRConn })
        if (conn->channel.load (std::memory_order_relaxed) != 0 && conn->segment.load (std::memory_order_relaxed) == nullptr)
            return true;
    return false;
}

int ChannelConnections::channelInUseElsewhere() const noexcept
{
    for (const auto* conn : { &sendLConn, &sendRConn, &retLConn, &retRConn })
        if (conn->inUseElsewhere.load (std::memory_order_relaxed))
            return conn->channel.load (std::memory_order_relaxed);
    return 0;
}

int ChannelConnections::channelWithoutClaim() const noexcept
{
    for (const auto* conn : { &sendLConn, &sendRConn, &retLConn, &retRConn })
        if (conn->claimUnavailable.load (std::memory_order_relaxed) && conn->segment.load (std::memory_order_relaxed) != nullptr)
            return conn->channel.load (std::memory_order_relaxed);
    return 0;
}

void ChannelConnections::applyWantedChannel (ShmConn& conn, int wanted)
{
    if (wanted == TrymIPC::CHANNEL_OFF)
        disconnectConn (conn);
    else if (conn.segment.load (std::memory_order_relaxed) == nullptr
             || conn.channel.load (std::memory_order_relaxed) != wanted)
        connectConn (conn, wanted);
}

namespace
{
    int channelOf (int wanted) noexcept { return wanted == TrymIPC::CHANNEL_OFF ? 0 : wanted; }
}

bool ChannelConnections::follows (const Wanted& wanted) const noexcept
{
    const ShmConn* conns[] = { &sendLConn, &sendRConn, &retLConn, &retRConn };
    for (size_t i = 0; i < wanted.size(); ++i)
        if (conns[i]->channel.load (std::memory_order_relaxed) != channelOf (wanted[i]))
            return false;
    return true;
}

// Roles that let go come first, so that a channel one role leaves and another
// takes (Return L moving onto Return R's old channel) is free when it is taken.
void ChannelConnections::applyWanted (const Wanted& wanted)
{
    auto conns = all();
    for (size_t i = 0; i < conns.size(); ++i)
        if (wanted[i] == TrymIPC::CHANNEL_OFF)
            applyWantedChannel (*conns[i], wanted[i]);
    for (size_t i = 0; i < conns.size(); ++i)
        if (wanted[i] != TrymIPC::CHANNEL_OFF)
            applyWantedChannel (*conns[i], wanted[i]);
}

// [audio thread, or preparation while no callback runs] Index stores only, no
// system call. Each role flushes only the ring it owns: the other ring of the
// channel may belong to another instance (one track sends on a channel while
// another takes its return), and moving that one's index would drop its audio
// or race its reads.
void ChannelConnections::flushOwnRing (ShmConn& conn, TrymIPC::ChannelSegment& segment) noexcept
{
    if (isReturnRole (conn))
    {
        TrymIPC::ringFlushConsumer (segment.returnRing);
    }
    else
    {
        TrymIPC::ringFlushProducer (segment.sendRing);
        conn.sendCursor.attach (segment.sendRing);
    }
}
