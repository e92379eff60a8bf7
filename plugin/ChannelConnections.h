#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "ipc/ChannelClaims.h"
#include "ipc/ChannelLink.h"
#include "ipc/ChannelReattach.h"
#include "ipc/MappingGuard.h"
#include "ipc/TrymIPC.h"

//==============================================================================
// The processor's four channel roles (send left, send right, return left, return
// right) and their channel objects: opening, claiming, retiring, retrying and
// re-attaching them. Connections change only under connectionLock: on the message
// thread, in preparation or restore, or in a callback while the host renders
// offline (its audio thread is then no real-time one). The audio thread loads the segments,
// pushes through the send cursors, flushes its own rings at the start of an
// offline render, and brackets each callback with a CallbackInFlight. No JUCE here.
class ChannelConnections
{
public:
    // One channel role's handle. The audio thread only reads it, apart from the
    // send cursor; connecting and disconnecting happen under connectionLock (see
    // above). "Message thread or preparation" below stands for any holder of it.
    struct ShmConn
    {
        std::atomic<TrymIPC::ChannelSegment*> segment { nullptr }; // written: message thread or preparation / read: audio thread
        std::atomic<int> channel { 0 };                            // written: message thread or preparation / read: audio thread

        // Used by the audio thread while `segment` is published; attached by the
        // connecting thread only while it is not, after any callback that could
        // still hold the old segment has finished.
        TrymIPC::PushCursor sendCursor;

        // Message thread or preparation, under connectionLock only.
        TrymIPC::ObjectIdentity identity;   // the object `segment` maps
        int claimedChannel = 0;             // the channel whose role this connection holds in `claims`

        // written: message thread or preparation / read: editor
        std::atomic<bool> inUseElsewhere { false };
        // written: message thread or preparation / read: editor. The role works
        // but could not be claimed: nothing keeps another track off it.
        std::atomic<bool> claimUnavailable { false };

        // Message thread or preparation, under connectionLock only: whether the
        // object `segment` maps is still the one under its name. Last, where it
        // fits in the structure's padding.
        TrymIPC::ObjectWatch objectWatch;
    };

    ChannelConnections() = default;

    // [message thread] Lets go of every role, if the owner has not already.
    ~ChannelConnections();

    // [message thread] Lets go of every role: each waits for a callback still in
    // flight, so the owner calls this before anything such a callback uses goes.
    void disconnectAll();

    ShmConn sendLConn, sendRConn, retLConn, retRConn;

    // Always in the order send left, send right, return left, return right.
    std::array<ShmConn*, 4> all() noexcept { return { &sendLConn, &sendRConn, &retLConn, &retRConn }; }

    bool isReturnRole (const ShmConn& conn) const noexcept { return &conn == &retLConn || &conn == &retRConn; }

    // [message thread, or preparation] Connections only ever change under this
    // lock: preparation may come on a host thread while the timer reconnects on
    // the message thread. Never taken on the audio thread.
    std::mutex connectionLock;

    // [message thread, or preparation under connectionLock]
    void connectConn (ShmConn& conn, int channelNumber);
    void disconnectConn (ShmConn& conn);
    void applyWantedChannel (ShmConn& conn, int wanted);

    // The four roles' wanted channels, in the order of all(); CHANNEL_OFF for none.
    using Wanted = std::array<int, 4>;

    // [any thread] Whether every role is on the channel it wants (a role that
    // failed to open counts as on it: retries are retryAndReattach's work).
    bool follows (const Wanted& wanted) const noexcept;

    // [message thread, preparation or a non-real-time callback, under connectionLock]
    void applyWanted (const Wanted& wanted);

    // [under connectionLock] Roles that want a channel but have none are tried
    // again, and, with `lookForReplaced`, a mapping whose object is no longer the
    // one under its name is given up for the current one.
    void retryAndReattach (bool lookForReplaced = true);

    // [any thread] Whether a role wants a channel and has none mapped (another
    // instance holds it, or it failed to open).
    bool anyRoleWithoutChannel() const noexcept;

    // [preparation, under connectionLock] The stream's format, written into every
    // channel a role connects to from now on, as preparation writes it into those
    // it finds connected. 0 until the first preparation.
    void setStreamFormat (uint32_t sampleRate, int blockSize) noexcept
    {
        streamRate = sampleRate;
        streamBlock = blockSize;
    }

    // [message thread / preparation] Returns once every callback that had started
    // when it was called has finished; the audio thread never waits for this.
    void waitForCallbacksInFlight();

    // [audio thread, only while the host renders offline] Lets the callback
    // itself change connections, holding connectionLock (taken with try_lock,
    // never waited for: whoever holds it may be waiting for this very callback).
    // Retiring a mapping then waits for any other callback, not for itself.
    class CallbackChanges
    {
    public:
        explicit CallbackChanges (ChannelConnections& c) noexcept
            : connections (c), lock (c.connectionLock, std::try_to_lock)
        {
            if (lock.owns_lock())
                connections.changingFromCallback = true;
        }
        ~CallbackChanges()
        {
            if (lock.owns_lock())
                connections.changingFromCallback = false;
        }
        bool isAllowed() const noexcept { return lock.owns_lock(); }

    private:
        ChannelConnections& connections;
        std::unique_lock<std::mutex> lock;
    };

    // [audio thread, or preparation while no callback runs] Empties the one ring
    // of `segment` that `conn`'s role owns, as a new stream starts.
    void flushOwnRing (ShmConn& conn, TrymIPC::ChannelSegment& segment) noexcept;

    // [editor] The first channel, in connection order, that this instance wants
    // but another instance holds; 0 when there is none.
    int channelInUseElsewhere() const noexcept;

    // [editor] The first channel, in connection order, used without a claim
    // because none could be taken (not because another instance holds it); 0
    // when there is none.
    int channelWithoutClaim() const noexcept;

    // [audio thread] Counts one audio callback in flight for as long as it lives,
    // so that a mapping taken out is unmapped only once no callback can hold it.
    class CallbackInFlight
    {
    public:
        explicit CallbackInFlight (ChannelConnections& c) noexcept : connections (c)
        {
            connections.callbacksStarted.fetch_add (1, std::memory_order_seq_cst);
        }
        ~CallbackInFlight() { connections.callbacksFinished.fetch_add (1, std::memory_order_release); }

    private:
        ChannelConnections& connections;
    };

private:
    void retireMapping (TrymIPC::ChannelSegment* old);
    void releaseClaim (ShmConn& conn);
    TrymIPC::ChannelRole roleOf (const ShmConn& conn) const noexcept
    {
        return isReturnRole (conn) ? TrymIPC::ChannelRole::ret : TrymIPC::ChannelRole::send;
    }

    TrymIPC::ClaimSet claims;                       // under connectionLock
    bool changingFromCallback = false;              // under connectionLock: the holder is a callback
    uint32_t streamRate = 0;                        // under connectionLock
    int streamBlock = 0;                            // under connectionLock

    std::atomic<uint32_t> callbacksStarted { 0 };   // written: audio thread / read: message thread
    std::atomic<uint32_t> callbacksFinished { 0 };  // written: audio thread / read: message thread

    ChannelConnections (const ChannelConnections&) = delete;
    ChannelConnections& operator= (const ChannelConnections&) = delete;
};
