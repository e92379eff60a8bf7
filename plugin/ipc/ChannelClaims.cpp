#include "ChannelClaims.h"
#include "TrymIPC.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// Two lock files per channel and role.
//
//   Ch01.send         the claim. Only takers lock it: exclusively, without waiting.
//   Ch01.send.watch   what a prober looks at. A holder locks it exclusively once
//                     it holds the claim; a prober tries a shared lock and drops
//                     it at once.
//
// A prober that tried the claim file itself would hold it for a moment whenever
// nobody else does, and a take landing in that moment would be refused although
// the role is free: a track would lose its channel because an editor happened to
// refresh its status. With the second file, probers never touch the claim; they
// can at most delay a holder's lock on the watch file, and two probers never
// disturb each other (shared locks).

namespace TrymIPC
{

const char* describe (ClaimResult r) noexcept
{
    switch (r)
    {
        case ClaimResult::claimed:       return "claimed";
        case ClaimResult::heldElsewhere: return "another plug-in instance already uses this side of the channel";
        case ClaimResult::unavailable:   return "the channel claim directory is missing, not private to this user or unusable";
        case ClaimResult::badChannel:    return "channel must be 1 to 64";
    }
    return "unknown";
}

bool defaultClaimDirectory (char (&path)[CLAIM_PATH_CAPACITY]) noexcept
{
    path[0] = '\0';
    int length = -1;

#if defined(__APPLE__)
    // Per-user and already private to the user; it ends in a slash.
    char temp[CLAIM_PATH_CAPACITY];
    const size_t needed = ::confstr (_CS_DARWIN_USER_TEMP_DIR, temp, sizeof (temp));
    if (needed == 0 || needed > sizeof (temp) || temp[0] != '/')
        return false;
    length = std::snprintf (path, sizeof (path), "%sTrymLive_Claims", temp);
#else
    // /dev/shm is shared by all users, hence the uid in the name.
    length = std::snprintf (path, sizeof (path), "/dev/shm/TrymLive_Claims-%u", (unsigned) ::geteuid());
#endif

    if (length <= 0 || (size_t) length >= sizeof (path))
    {
        path[0] = '\0';
        return false;
    }
    return true;
}

namespace
{
    constexpr size_t FILE_NAME_CAPACITY = 32;

    bool lockFileName (int channel, ChannelRole role, bool watch, char (&name)[FILE_NAME_CAPACITY]) noexcept
    {
        name[0] = '\0';
        if (channel < FIRST_CHANNEL || channel > LAST_CHANNEL)
            return false;

        std::snprintf (name, sizeof (name), "Ch%02d.%s%s", channel,
                       role == ChannelRole::send ? "send" : "return", watch ? ".watch" : "");
        return true;
    }

    enum class DirectoryOutcome { ok, missing, refused };

#if ! defined(__APPLE__)
    // The user's runtime directory ($XDG_RUNTIME_DIR, else /run/user/<uid>): the
    // system makes it for this user alone, so nobody else can put anything in its
    // place. Accepted only as a real directory of ours that nobody else may enter.
    bool runtimeClaimDirectory (char (&path)[CLAIM_PATH_CAPACITY]) noexcept
    {
        path[0] = '\0';
        char fallback[64];
        const char* runtime = std::getenv ("XDG_RUNTIME_DIR");
        if (runtime == nullptr || runtime[0] != '/')
        {
            std::snprintf (fallback, sizeof (fallback), "/run/user/%u", (unsigned) ::geteuid());
            runtime = fallback;
        }

        struct stat st {};
        if (::lstat (runtime, &st) != 0 || ! S_ISDIR (st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
            return false;

        const int length = std::snprintf (path, sizeof (path), "%s/TrymLive_Claims", runtime);
        if (length <= 0 || (size_t) length >= sizeof (path))
        {
            path[0] = '\0';
            return false;
        }
        return true;
    }
#endif

    // Opens a claim directory, creating it first when `create` is set. It is
    // accepted only as a real directory of our own that nobody else may enter:
    // anything else could let another user hold our claims, or read which channels
    // are in use.
    int openDirectory (const char* directory, bool create, DirectoryOutcome& outcome) noexcept
    {
        bool created = false;
        if (create)
        {
            if (::mkdir (directory, 0700) == 0)
                created = true;
            else if (errno != EEXIST)
            {
                outcome = DirectoryOutcome::refused;
                return -1;
            }
        }

        // O_NOFOLLOW covers the last component: a symlink put there by someone
        // else is refused, while the system's own links higher up (/var on macOS)
        // still resolve.
        const int fd = ::open (directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
        {
            outcome = errno == ENOENT ? DirectoryOutcome::missing : DirectoryOutcome::refused;
            return -1;
        }

        struct stat st {};
        if (::fstat (fd, &st) != 0 || ! S_ISDIR (st.st_mode)
            || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        {
            ::close (fd);
            outcome = DirectoryOutcome::refused;
            return -1;
        }

        // mkdir's mode passes through the umask; one that took the owner's own
        // rights away would leave a directory we cannot create files in.
        if (created && (st.st_mode & 0700) != 0700)
            ::fchmod (fd, 0700);

        outcome = DirectoryOutcome::ok;
        return fd;
    }

    // Only a regular file is locked: the directory is ours, but nothing is gained
    // by opening whatever else might have been put there.
    int openLockFile (int directoryFd, const char* name, bool create) noexcept
    {
        const int flags = create ? (O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC)
                                 : (O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        int fd;
        do
            fd = ::openat (directoryFd, name, flags, 0600);
        while (fd < 0 && errno == EINTR);

        if (fd < 0)
            return -1;

        struct stat st {};
        if (::fstat (fd, &st) != 0 || ! S_ISREG (st.st_mode))
        {
            ::close (fd);
            errno = EINVAL;
            return -1;
        }
        return fd;
    }

    // 0 on success, otherwise the errno of the failure (EWOULDBLOCK: held).
    int tryLock (int fd, int operation) noexcept
    {
        int r;
        do
            r = ::flock (fd, operation | LOCK_NB);
        while (r != 0 && errno == EINTR);
        return r == 0 ? 0 : errno;
    }

    // A prober holds its shared lock for two system calls, so this nearly always
    // succeeds at once. It gives up after about ten milliseconds (a prober stopped
    // by a debugger, say): the claim is then still held, only not shown.
    bool lockWatchFile (int fd) noexcept
    {
        constexpr int attempts = 100;
        const timespec pause { 0, 100 * 1000 };

        for (int i = 0; i < attempts; ++i)
        {
            const int error = tryLock (fd, LOCK_EX);
            if (error == 0)
                return true;
            if (error != EWOULDBLOCK)
                return false;
            ::nanosleep (&pause, nullptr);
        }
        return false;
    }

    void closeIfOpen (int& fd) noexcept
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }
}

void ChannelClaim::takeDescriptors (ChannelClaim& other) noexcept
{
    for (int i = 0; i < CLAIM_PLACES; ++i)
    {
        claimFds[i] = std::exchange (other.claimFds[i], -1);
        watchFds[i] = std::exchange (other.watchFds[i], -1);
    }
    channelNumber = std::exchange (other.channelNumber, 0);
    heldRole = other.heldRole;
}

bool ChannelClaim::isHeld() const noexcept
{
    for (int fd : claimFds)
        if (fd >= 0)
            return true;
    return false;
}

ChannelClaim::ChannelClaim (ChannelClaim&& other) noexcept
{
    takeDescriptors (other);
}

ChannelClaim& ChannelClaim::operator= (ChannelClaim&& other) noexcept
{
    if (this != &other)
    {
        release();
        takeDescriptors (other);
    }
    return *this;
}

void ChannelClaim::release() noexcept
{
    // Closing, never LOCK_UN: after a fork the child shares these descriptions,
    // and an unlock would take the lock from under whichever of the two still
    // holds it. The watch goes first: in the other order a new holder could win
    // the claim and then find our watch lock still there and have to wait for it.
    for (int i = 0; i < CLAIM_PLACES; ++i)
    {
        closeIfOpen (watchFds[i]);
        closeIfOpen (claimFds[i]);
    }
    channelNumber = 0;
}

namespace
{
    // Where claims live when a call is given no directory: one place, or on Linux
    // two (see ChannelClaims.h). Empty strings for places that cannot be named.
    struct ClaimPlaces
    {
        char paths[CLAIM_PLACES][CLAIM_PATH_CAPACITY] {};
        int count = 0;
    };

    ClaimPlaces placesFor (const char* directory) noexcept
    {
        ClaimPlaces places;
        if (directory != nullptr)
        {
            std::snprintf (places.paths[0], CLAIM_PATH_CAPACITY, "%s", directory);
            places.count = 1;
            return places;
        }
        if (defaultClaimDirectory (places.paths[places.count]))
            ++places.count;
#if ! defined(__APPLE__)
        if (runtimeClaimDirectory (places.paths[places.count]))
            ++places.count;
#endif
        return places;
    }

    // Takes the claim in one directory: `claimFd` and `watchFd` hold it on success.
    ClaimResult takeIn (const char* directory, const char* claimName, const char* watchName,
                        int& claimFd, int& watchFd) noexcept
    {
        DirectoryOutcome outcome {};
        int directoryFd = openDirectory (directory, true, outcome);
        if (directoryFd < 0)
            return ClaimResult::unavailable;

        claimFd = openLockFile (directoryFd, claimName, true);
        if (claimFd < 0)
        {
            closeIfOpen (directoryFd);
            return ClaimResult::unavailable;
        }

        if (const int error = tryLock (claimFd, LOCK_EX); error != 0)
        {
            closeIfOpen (claimFd);
            closeIfOpen (directoryFd);
            return error == EWOULDBLOCK ? ClaimResult::heldElsewhere : ClaimResult::unavailable;
        }

        watchFd = openLockFile (directoryFd, watchName, true);
        closeIfOpen (directoryFd);
        if (watchFd < 0)
        {
            closeIfOpen (claimFd);
            return ClaimResult::unavailable;
        }
        if (! lockWatchFile (watchFd))
            closeIfOpen (watchFd);
        return ClaimResult::claimed;
    }

    ClaimState probeIn (const char* directory, const char* watchName) noexcept
    {
        DirectoryOutcome outcome {};
        int directoryFd = openDirectory (directory, false, outcome);
        if (directoryFd < 0)
            // Nobody has ever claimed anything here: every claim creates the directory.
            return outcome == DirectoryOutcome::missing ? ClaimState::free : ClaimState::unknown;

        int fd = openLockFile (directoryFd, watchName, false);
        const int openError = errno;
        closeIfOpen (directoryFd);
        if (fd < 0)
            return openError == ENOENT ? ClaimState::free : ClaimState::unknown;

        const int error = tryLock (fd, LOCK_SH);
        closeIfOpen (fd); // drops the shared lock, if it was granted
        if (error == 0)
            return ClaimState::free;
        return error == EWOULDBLOCK ? ClaimState::held : ClaimState::unknown;
    }
}

// A claim is taken in every place that can be used, so that a place another user
// made first, or one that appeared or went while instances ran, never lets two
// instances both hold a role: they always share at least the place they can both
// use. Held elsewhere if any place says so; unavailable only if none can be used.
ChannelClaim ChannelClaim::take (int channel, ChannelRole role, ClaimResult* why, const char* directory) noexcept
{
    auto result = [why] (ClaimResult r)
    {
        if (why != nullptr)
            *why = r;
        return ChannelClaim {};
    };

    char claimName[FILE_NAME_CAPACITY], watchName[FILE_NAME_CAPACITY];
    if (! lockFileName (channel, role, false, claimName) || ! lockFileName (channel, role, true, watchName))
        return result (ClaimResult::badChannel);

    const ClaimPlaces places = placesFor (directory);
    ChannelClaim claim;
    for (int i = 0; i < places.count; ++i)
    {
        const ClaimResult r = takeIn (places.paths[i], claimName, watchName, claim.claimFds[i], claim.watchFds[i]);
        if (r == ClaimResult::heldElsewhere)
            return result (r);   // what was taken in the other place goes with `claim`
    }
    if (! claim.isHeld())
        return result (ClaimResult::unavailable);

    claim.channelNumber = channel;
    claim.heldRole = role;
    if (why != nullptr)
        *why = ClaimResult::claimed;
    return claim;
}

ClaimState probeClaim (int channel, ChannelRole role, const char* directory) noexcept
{
    char watchName[FILE_NAME_CAPACITY];
    if (! lockFileName (channel, role, true, watchName))
        return ClaimState::unknown;

    const ClaimPlaces places = placesFor (directory);
    bool anyFree = false;
    for (int i = 0; i < places.count; ++i)
    {
        const ClaimState state = probeIn (places.paths[i], watchName);
        if (state == ClaimState::held)
            return state;
        anyFree = anyFree || state == ClaimState::free;
    }
    return anyFree ? ClaimState::free : ClaimState::unknown;
}

//==============================================================================
ClaimSet::Entry* ClaimSet::find (int channel, ChannelRole role) noexcept
{
    if (channel < FIRST_CHANNEL || channel > LAST_CHANNEL)
        return nullptr;
    return &entries[channel - 1][role == ChannelRole::send ? 0 : 1];
}

ClaimResult ClaimSet::acquire (int channel, ChannelRole role) noexcept
{
    Entry* e = find (channel, role);
    if (e == nullptr)
        return ClaimResult::badChannel;

    if (e->users == 0)
    {
        ClaimResult why = ClaimResult::claimed;
        e->claim = ChannelClaim::take (channel, role, &why, dir);
        if (! e->claim.isHeld())
            return why;
    }
    ++e->users;
    return ClaimResult::claimed;
}

void ClaimSet::release (int channel, ChannelRole role) noexcept
{
    Entry* e = find (channel, role);
    if (e == nullptr || e->users == 0)
        return;
    if (--e->users == 0)
        e->claim.release();
}

int ClaimSet::users (int channel, ChannelRole role) const noexcept
{
    if (channel < FIRST_CHANNEL || channel > LAST_CHANNEL)
        return 0;
    return entries[channel - 1][role == ChannelRole::send ? 0 : 1].users;
}

} // namespace TrymIPC

