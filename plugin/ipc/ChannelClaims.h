#pragma once

// Who uses which side of a channel. Each ring of a channel has exactly one
// producer and one consumer; two plug-in instances pushing into one send ring, or
// pulling from one return ring, tear each other's blocks and swap their audio. So
// an instance claims a role on a channel before it uses it, and a role that any
// other instance holds, in this process or in another one, is refused. The two
// roles are independent: one track may send on a channel while another takes its
// return.
//
// A claim is an flock lock on a file per channel and role. flock locks belong to
// the open file description, so two claims in one process exclude each other just
// as two processes do, and the system drops a lock when its last descriptor is
// closed, which happens however the process ends (SIGKILL included): a crashed
// host never leaves a channel blocked. Nothing is written into the channel
// objects; their bytes are the contract with the companion.
//
// The lock files live in a directory private to the user:
//   Linux  /dev/shm/TrymLive_Claims-<uid>/   beside the channel objects they guard,
//          so that whoever sees other channel objects (another /dev/shm, a
//          sandbox) also sees other claims, and also in the user's runtime
//          directory, <runtime>/TrymLive_Claims/, which no other user can make
//          first: a claim is taken in every one of the two that can be used, and
//          is held elsewhere when either says so
//   macOS  <per-user temporary directory>/TrymLive_Claims/
// with the files Ch01.send, Ch01.return ... Ch64.return, each with a companion
// file (.watch) that probeClaim reads (see ChannelClaims.cpp). Lock files are
// never removed: removing one while another instance is opening it would let two
// instances lock two different files of the same name.
//
// Every function here opens files and calls the system, so none of them may run
// on a real-time audio thread (a host's thread rendering offline may call them).
// They keep no state of their own: different threads may call them at the same
// time, each on its own ChannelClaim objects.

#include "TrymIPC.h"

#include <cstddef>

namespace TrymIPC
{

enum class ChannelRole
{
    send,   // producer of the channel's send ring
    ret     // consumer of the channel's return ring
};

enum class ClaimResult
{
    claimed,
    heldElsewhere,  // another instance, here or in another process, holds the role
    unavailable,    // the claim directory is missing, not private to this user or unusable
    badChannel      // not 1..64
};

const char* describe (ClaimResult) noexcept;

enum class ClaimState
{
    free,
    held,
    unknown     // a bad channel number, or a claim directory that cannot be trusted
};

constexpr size_t CLAIM_PATH_CAPACITY = 1024;

// How many places a claim is taken in at most (see above).
constexpr int CLAIM_PLACES = 2;

// The directory used when a call is given none. False, leaving `path` empty, when
// the system does not say where (macOS) or the path does not fit.
bool defaultClaimDirectory (char (&path)[CLAIM_PATH_CAPACITY]) noexcept;

// One role on one channel, held for as long as the object lives. Move-only.
//
// `directory`, in take and probeClaim, replaces the default directory; it is for
// tests, which must never touch the real claims. It names the claim directory
// itself, which is created (mode 0700) if absent and refused unless it is a real
// directory (not a symlink) owned by the effective user with no group or other
// permissions.
//
// A process that forks while it holds a claim shares the lock with the child
// until the child exits or calls exec (the descriptors are close-on-exec).
class ChannelClaim
{
public:
    ChannelClaim() noexcept = default;   // holds nothing
    ~ChannelClaim() { release(); }       // [message thread]

    ChannelClaim (ChannelClaim&& other) noexcept;
    ChannelClaim& operator= (ChannelClaim&& other) noexcept;   // releases what this one held
    ChannelClaim (const ChannelClaim&) = delete;
    ChannelClaim& operator= (const ChannelClaim&) = delete;

    // [message thread] Claims `role` on channel 1..64. The result is held on
    // success only; `why` says what happened. Never waits for another holder; may
    // wait for a probeClaim in flight to finish, for about ten milliseconds at most.
    static ChannelClaim take (int channel, ChannelRole role, ClaimResult* why = nullptr,
                              const char* directory = nullptr) noexcept;

    // [message thread] Gives the role up (closes the lock's descriptors). Does
    // nothing on a claim that holds nothing; safe to call again.
    void release() noexcept;

    // [message thread] The object is not synchronised: the audio thread must not
    // ask it; whoever owns it publishes what the audio thread needs.
    bool isHeld() const noexcept;
    int channel() const noexcept        { return isHeld() ? channelNumber : 0; }
    ChannelRole role() const noexcept   { return heldRole; }

private:
    void takeDescriptors (ChannelClaim& other) noexcept;

    // In each place the claim is taken in (the second: the user's runtime
    // directory, for Linux's default claims), -1 where it is not held:
    static_assert (CLAIM_PLACES == 2, "one initialiser per place");
    int claimFds[CLAIM_PLACES] = { -1, -1 };   // the claim itself: an exclusive lock on Ch<nn>.<role>
    int watchFds[CLAIM_PLACES] = { -1, -1 };   // the claim as probeClaim sees it (see ChannelClaims.cpp); -1 if not shown
    int channelNumber = 0;
    ChannelRole heldRole = ChannelRole::send;
};

// [message thread] Whether some instance, in any process of this user, holds
// `role` on `channel` right now, for a status display: the answer may be out of
// date as soon as it is returned. Never creates the directory or a lock file, and
// never makes a concurrent take fail.
ClaimState probeClaim (int channel, ChannelRole role, const char* directory = nullptr) noexcept;

// [message thread] One instance's claims. Its own connections may share a role
// (both sends on one channel, both returns on one channel): the role is claimed
// by the first of them and released when the last lets go, so an instance never
// finds itself in its own way.
class ClaimSet
{
public:
    explicit ClaimSet (const char* directory = nullptr) noexcept : dir (directory) {}

    // `claimed` when this set now holds the role, whether it was taken now or
    // already held for another of its connections. Every `claimed` must be paired
    // with one release.
    ClaimResult acquire (int channel, ChannelRole role) noexcept;
    void release (int channel, ChannelRole role) noexcept;

    int users (int channel, ChannelRole role) const noexcept;

private:
    struct Entry
    {
        ChannelClaim claim;
        int users = 0;
    };

    Entry* find (int channel, ChannelRole role) noexcept;

    const char* dir;
    Entry entries[LAST_CHANNEL][2];
};

} // namespace TrymIPC
