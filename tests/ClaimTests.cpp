// Guards against two plug-in instances using the same side of a channel at once
// (two producers on one send ring, two consumers on one return ring), whether they
// share a host process or not; against a claim that outlives the process holding
// it, so that a crashed host would block a channel for good; against a status
// probe that makes a concurrent take fail; and against claim directories that
// another user could plant or read. Every test works in a temporary directory of
// its own, except the one for the default location, which runs in a child with a
// private /dev/shm.

#include "ipc/ChannelClaims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

using namespace TrymIPC;

namespace
{
// A fresh directory for one test. `claims` is a path inside it that does not exist
// yet: take must create it.
struct TempClaims
{
    TempClaims()
    {
        const std::string pattern = (std::filesystem::temp_directory_path() / "halvo-claims-XXXXXX").string();
        std::vector<char> buffer (pattern.begin(), pattern.end());
        buffer.push_back ('\0');
        if (::mkdtemp (buffer.data()) != nullptr)
            root = buffer.data();
        claims = root + "/claims";
    }

    ~TempClaims()
    {
        std::error_code ignored;
        std::filesystem::remove_all (root, ignored);
    }

    bool ok() const { return ! root.empty(); }
    const char* dir() const { return claims.c_str(); }

    std::string root, claims;
};

bool exists (const std::string& path)
{
    struct stat st {};
    return ::lstat (path.c_str(), &st) == 0;
}

std::vector<std::string> entriesOf (const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir (directory.c_str()))
    {
        while (const dirent* e = ::readdir (d))
            if (std::string (e->d_name) != "." && std::string (e->d_name) != "..")
                names.push_back (e->d_name);
        ::closedir (d);
    }
    return names;
}

const char* roleName (ChannelRole r) { return r == ChannelRole::send ? "send" : "return"; }

//==============================================================================
TEST (ClaimTake, OnlyTheSameRoleOnTheSameChannelExcludes)
{
    // Two claims in one process: flock locks belong to the open file description,
    // so they exclude each other here just as they would across processes (a
    // per-process lock such as fcntl's would let both through).
    const struct { const char* label; int channelA; ChannelRole roleA; int channelB; ChannelRole roleB; ClaimResult second; } cases[] = {
        { "send twice on one channel",    1, ChannelRole::send,  1, ChannelRole::send, ClaimResult::heldElsewhere },
        { "return twice on one channel", 64, ChannelRole::ret,  64, ChannelRole::ret,  ClaimResult::heldElsewhere },
        { "send, then return",            1, ChannelRole::send,  1, ChannelRole::ret,  ClaimResult::claimed },
        { "return, then send",            7, ChannelRole::ret,   7, ChannelRole::send, ClaimResult::claimed },
        { "send on 1 and on 10",          1, ChannelRole::send, 10, ChannelRole::send, ClaimResult::claimed },
        { "return on 63 and on 64",      63, ChannelRole::ret,  64, ChannelRole::ret,  ClaimResult::claimed },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        TempClaims temp;
        ASSERT_TRUE (temp.ok());

        ClaimResult why {};
        auto first = ChannelClaim::take (c.channelA, c.roleA, &why, temp.dir());
        ASSERT_EQ (why, ClaimResult::claimed) << describe (why);
        ASSERT_TRUE (first.isHeld());
        EXPECT_EQ (first.channel(), c.channelA);
        EXPECT_EQ (first.role(), c.roleA);

        auto second = ChannelClaim::take (c.channelB, c.roleB, &why, temp.dir());
        EXPECT_EQ (why, c.second) << describe (why);
        EXPECT_EQ (second.isHeld(), c.second == ClaimResult::claimed);

        // Whatever the second attempt did, it must not have loosened the first
        // claim (nor its own, when it got one).
        EXPECT_TRUE (first.isHeld());
        ChannelClaim::take (c.channelA, c.roleA, &why, temp.dir());
        EXPECT_EQ (why, ClaimResult::heldElsewhere) << "first claim again: " << describe (why);
        if (second.isHeld())
        {
            ChannelClaim::take (c.channelB, c.roleB, &why, temp.dir());
            EXPECT_EQ (why, ClaimResult::heldElsewhere) << "second claim again: " << describe (why);
        }
    }
}

TEST (ClaimTake, ReleaseAndDestructionHandTheRoleOver)
{
    TempClaims temp;
    ASSERT_TRUE (temp.ok());
    ClaimResult why {};

    auto a = ChannelClaim::take (3, ChannelRole::send, &why, temp.dir());
    ASSERT_TRUE (a.isHeld());
    EXPECT_FALSE (ChannelClaim::take (3, ChannelRole::send, &why, temp.dir()).isHeld());
    EXPECT_EQ (why, ClaimResult::heldElsewhere);

    a.release();
    EXPECT_FALSE (a.isHeld());
    EXPECT_EQ (a.channel(), 0);
    auto b = ChannelClaim::take (3, ChannelRole::send, &why, temp.dir());
    EXPECT_EQ (why, ClaimResult::claimed) << describe (why);
    EXPECT_TRUE (b.isHeld());
    a.release(); // a second release of an empty claim must not touch b's lock
    EXPECT_FALSE (ChannelClaim::take (3, ChannelRole::send, &why, temp.dir()).isHeld());

    {
        auto scoped = ChannelClaim::take (4, ChannelRole::ret, &why, temp.dir());
        ASSERT_TRUE (scoped.isHeld());
    }
    EXPECT_TRUE (ChannelClaim::take (4, ChannelRole::ret, &why, temp.dir()).isHeld()) << describe (why);
}

TEST (ClaimTake, MovesKeepTheRoleHeldAndReleaseItExactlyOnce)
{
    TempClaims temp;
    ASSERT_TRUE (temp.ok());
    ClaimResult why {};

    ChannelClaim target;
    {
        auto original = ChannelClaim::take (5, ChannelRole::send, &why, temp.dir());
        ASSERT_TRUE (original.isHeld());
        ChannelClaim moved (std::move (original));
        EXPECT_FALSE (original.isHeld());
        EXPECT_TRUE (moved.isHeld());
        EXPECT_EQ (moved.channel(), 5);

        // Assigning over a claim gives up what it held.
        target = ChannelClaim::take (6, ChannelRole::ret, &why, temp.dir());
        ASSERT_TRUE (target.isHeld());
        target = std::move (moved);
        EXPECT_FALSE (moved.isHeld());
        EXPECT_EQ (target.channel(), 5);
        EXPECT_EQ (target.role(), ChannelRole::send);
        EXPECT_TRUE (ChannelClaim::take (6, ChannelRole::ret, &why, temp.dir()).isHeld()) << describe (why);
    } // the moved-from objects die here, and must release nothing

    ChannelClaim::take (5, ChannelRole::send, &why, temp.dir());
    EXPECT_EQ (why, ClaimResult::heldElsewhere) << describe (why);

    // Once released, the claim's descriptor numbers go to whatever opens next.
    // Closing them again, from any of the objects involved, would close those.
    ChannelClaim leftover;
    {
        auto source = ChannelClaim::take (7, ChannelRole::send, &why, temp.dir());
        ASSERT_TRUE (source.isHeld());
        leftover = std::move (source);
        leftover.release();
        target.release();

        // Enough to take every number the claims used, whatever holes lie below.
        std::vector<int> others;
        for (int i = 0; i < 32; ++i)
            others.push_back (::open ("/dev/null", O_RDONLY | O_CLOEXEC));

        leftover.release();
        target.release();
        source = ChannelClaim {};
        for (int fd : others)
        {
            EXPECT_NE (::fcntl (fd, F_GETFD), -1) << "descriptor " << fd << " was closed by a released claim";
            ::close (fd);
        }
    }
    EXPECT_TRUE (ChannelClaim::take (5, ChannelRole::send, &why, temp.dir()).isHeld()) << describe (why);
}

TEST (ClaimTake, BadChannelsAreRefusedWithoutTouchingTheDirectory)
{
    TempClaims temp;
    ASSERT_TRUE (temp.ok());
    for (int channel : { 0, 65, -1, 100 })
    {
        SCOPED_TRACE (channel);
        for (auto role : { ChannelRole::send, ChannelRole::ret })
        {
            ClaimResult why = ClaimResult::claimed;
            EXPECT_FALSE (ChannelClaim::take (channel, role, &why, temp.dir()).isHeld());
            EXPECT_EQ (why, ClaimResult::badChannel);
            EXPECT_EQ (probeClaim (channel, role, temp.dir()), ClaimState::unknown);
        }
    }
    EXPECT_FALSE (exists (temp.claims));
}

//==============================================================================
TEST (ClaimProbe, ReportsHeldAndFreeAndCreatesNothing)
{
    TempClaims temp;
    ASSERT_TRUE (temp.ok());

    // Before anyone claimed anything there is no directory, and probing must not
    // make one.
    EXPECT_EQ (probeClaim (5, ChannelRole::send, temp.dir()), ClaimState::free);
    EXPECT_FALSE (exists (temp.claims));

    ClaimResult why {};
    auto claim = ChannelClaim::take (5, ChannelRole::send, &why, temp.dir());
    ASSERT_TRUE (claim.isHeld()) << describe (why);

    const struct { int channel; ChannelRole role; ClaimState whileHeld; } cases[] = {
        { 5, ChannelRole::send, ClaimState::held },
        { 5, ChannelRole::ret,  ClaimState::free },
        { 6, ChannelRole::send, ClaimState::free },
        { 50, ChannelRole::send, ClaimState::free },
    };
    for (const auto& c : cases)
        EXPECT_EQ (probeClaim (c.channel, c.role, temp.dir()), c.whileHeld) << c.channel << ' ' << roleName (c.role);

    // Probing a held role twice must not disturb the holder either.
    EXPECT_EQ (probeClaim (5, ChannelRole::send, temp.dir()), ClaimState::held);
    EXPECT_TRUE (claim.isHeld());
    ChannelClaim::take (5, ChannelRole::send, &why, temp.dir());
    EXPECT_EQ (why, ClaimResult::heldElsewhere);

    claim.release();
    for (const auto& c : cases)
        EXPECT_EQ (probeClaim (c.channel, c.role, temp.dir()), ClaimState::free) << c.channel << ' ' << roleName (c.role);
}

// A status display probes while tracks take and give up their channels. Probing
// that briefly locked the claim itself would make a take that lands in that
// moment fail although the role is free.
TEST (ClaimProbe, NeverMakesAConcurrentTakeFail)
{
    TempClaims temp;
    ASSERT_TRUE (temp.ok());
    { auto first = ChannelClaim::take (9, ChannelRole::send, nullptr, temp.dir()); ASSERT_TRUE (first.isHeld()); }

    std::atomic<bool> stop { false };
    std::atomic<int> unknowns { 0 };
    std::thread prober ([&]
    {
        while (! stop.load (std::memory_order_relaxed))
            if (probeClaim (9, ChannelRole::send, temp.dir()) == ClaimState::unknown)
                unknowns.fetch_add (1);
    });

    int refused = 0;
    ClaimResult lastRefusal = ClaimResult::claimed;
    for (int i = 0; i < 3000; ++i)
    {
        ClaimResult why {};
        auto claim = ChannelClaim::take (9, ChannelRole::send, &why, temp.dir());
        if (! claim.isHeld())
        {
            ++refused;
            lastRefusal = why;
        }
    }
    stop = true;
    prober.join();

    EXPECT_EQ (refused, 0) << "last refusal: " << describe (lastRefusal);
    EXPECT_EQ (unknowns.load(), 0);
}

// A prober that stops while it looks (a host halted in a debugger) must not cost
// another track its channel: the take still succeeds and still excludes, it is
// only not shown until the next take.
TEST (ClaimProbe, AProberStoppedWhileLookingNeverRefusesATake)
{
    TempClaims temp;
    ASSERT_TRUE (temp.ok());
    ClaimResult why {};
    ChannelClaim::take (13, ChannelRole::send, &why, temp.dir());
    ASSERT_EQ (why, ClaimResult::claimed) << describe (why);

    // What a prober holds while it looks: a shared lock on the role's watch file.
    const int stuck = ::open ((temp.claims + "/Ch13.send.watch").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE (stuck, 0);
    ASSERT_EQ (::flock (stuck, LOCK_SH | LOCK_NB), 0);

    auto claim = ChannelClaim::take (13, ChannelRole::send, &why, temp.dir());
    EXPECT_EQ (why, ClaimResult::claimed) << describe (why);
    EXPECT_TRUE (claim.isHeld());
    ChannelClaim::take (13, ChannelRole::send, &why, temp.dir());
    EXPECT_EQ (why, ClaimResult::heldElsewhere) << describe (why);
    ::close (stuck);

    claim.release();
    claim = ChannelClaim::take (13, ChannelRole::send, &why, temp.dir());
    EXPECT_EQ (why, ClaimResult::claimed) << describe (why);
    EXPECT_EQ (probeClaim (13, ChannelRole::send, temp.dir()), ClaimState::held);
}

//==============================================================================
// Kills and reaps the child when a test ends early.
struct Child
{
    pid_t pid = -1;
    ~Child()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }
};

TEST (ClaimAcrossProcesses, AnotherProcessesClaimExcludesUntilItIsKilled)
{
    TempClaims temp;
    ASSERT_TRUE (temp.ok());
    constexpr int channel = 11;

    // Nothing is held here while forking: a child shares the parent's locks.
    int ready[2];
    ASSERT_EQ (::pipe (ready), 0);
    Child child;
    child.pid = ::fork();
    ASSERT_GE (child.pid, 0);
    if (child.pid == 0)
    {
        ::close (ready[0]);
        ClaimResult why {};
        auto claim = ChannelClaim::take (channel, ChannelRole::send, &why, temp.dir());
        const char report = (char) why;
        if (::write (ready[1], &report, 1) != 1)
            ::_exit (1);
        for (;;)
            ::pause();
    }
    ::close (ready[1]);
    char report = -1;
    ASSERT_EQ (::read (ready[0], &report, 1), 1);
    ::close (ready[0]);
    ASSERT_EQ ((ClaimResult) report, ClaimResult::claimed) << describe ((ClaimResult) report);

    ClaimResult why {};
    EXPECT_FALSE (ChannelClaim::take (channel, ChannelRole::send, &why, temp.dir()).isHeld());
    EXPECT_EQ (why, ClaimResult::heldElsewhere) << describe (why);
    EXPECT_EQ (probeClaim (channel, ChannelRole::send, temp.dir()), ClaimState::held);
    auto otherRole = ChannelClaim::take (channel, ChannelRole::ret, &why, temp.dir());
    EXPECT_TRUE (otherRole.isHeld()) << describe (why);

    // The system drops the child's lock as it closes the child's files, before
    // the child can be reaped: take until it works, and once the child is reaped
    // it must work at the first attempt.
    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_EQ (::kill (child.pid, SIGKILL), 0);
    ChannelClaim taken;
    int attempts = 0;
    bool reaped = false;
    while (! taken.isHeld() && ! reaped)
    {
        reaped = ::waitpid (child.pid, nullptr, WNOHANG) == child.pid;
        taken = ChannelClaim::take (channel, ChannelRole::send, &why, temp.dir());
        ++attempts;
    }
    const auto elapsed = std::chrono::steady_clock::now() - killedAt;
    if (reaped)
        child.pid = -1;
    ASSERT_TRUE (taken.isHeld()) << "still " << describe (why) << " after the child was reaped";

    const auto micros = std::chrono::duration_cast<std::chrono::microseconds> (elapsed).count();
    std::printf ("[          ] claim free %lld us after SIGKILL (%d attempts)\n", (long long) micros, attempts);
    RecordProperty ("kill_to_take_us", std::to_string (micros));

    EXPECT_EQ (probeClaim (channel, ChannelRole::send, temp.dir()), ClaimState::held);
    taken.release();
    EXPECT_EQ (probeClaim (channel, ChannelRole::send, temp.dir()), ClaimState::free);
}

//==============================================================================
// The default directory is in a world-writable place. One planted by another
// user, opened to others or redirected by a symlink must not be used: another
// user could then hold our channels or see which are in use.
TEST (ClaimDirectory, RefusesDirectoriesThatAreNotPrivate)
{
    enum class Setup { mode0777, mode0750, mode0701, otherOwner, symlinkToPrivate, danglingSymlink, regularFile };
    const struct { const char* label; Setup setup; bool needsRoot; } cases[] = {
        { "open to everyone (0777)",           Setup::mode0777,         false },
        { "readable by the group (0750)",      Setup::mode0750,         false },
        { "searchable by others (0701)",       Setup::mode0701,         false },
        { "owned by nobody",                   Setup::otherOwner,       true },
        { "a symlink to a private directory",  Setup::symlinkToPrivate, false },
        { "a symlink to nowhere",              Setup::danglingSymlink,  false },
        { "a regular file",                    Setup::regularFile,      false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        if (c.needsRoot && ::geteuid() != 0)
            continue; // only root can give a directory away

        TempClaims temp;
        ASSERT_TRUE (temp.ok());
        const std::string target = temp.root + "/elsewhere";
        std::string mustStayEmpty = temp.claims;

        switch (c.setup)
        {
            case Setup::mode0777:
            case Setup::mode0750:
            case Setup::mode0701:
            {
                ASSERT_EQ (::mkdir (temp.dir(), 0700), 0);
                const mode_t mode = c.setup == Setup::mode0777 ? 0777 : c.setup == Setup::mode0750 ? 0750 : 0701;
                ASSERT_EQ (::chmod (temp.dir(), mode), 0);
                break;
            }
            case Setup::otherOwner:
                ASSERT_EQ (::mkdir (temp.dir(), 0700), 0);
                ASSERT_EQ (::chown (temp.dir(), 65534, 65534), 0);
                break;
            case Setup::symlinkToPrivate:
                ASSERT_EQ (::mkdir (target.c_str(), 0700), 0);
                ASSERT_EQ (::symlink (target.c_str(), temp.dir()), 0);
                mustStayEmpty = target;
                break;
            case Setup::danglingSymlink:
                ASSERT_EQ (::symlink (target.c_str(), temp.dir()), 0);
                break;
            case Setup::regularFile:
            {
                const int fd = ::open (temp.dir(), O_RDWR | O_CREAT | O_EXCL, 0600);
                ASSERT_GE (fd, 0);
                ::close (fd);
                mustStayEmpty.clear();
                break;
            }
        }

        ClaimResult why {};
        auto claim = ChannelClaim::take (12, ChannelRole::send, &why, temp.dir());
        EXPECT_FALSE (claim.isHeld());
        EXPECT_EQ (why, ClaimResult::unavailable) << describe (why);
        EXPECT_EQ (probeClaim (12, ChannelRole::send, temp.dir()), ClaimState::unknown);

        if (! mustStayEmpty.empty())
            EXPECT_TRUE (entriesOf (mustStayEmpty).empty()) << "lock files were made in " << mustStayEmpty;
        if (c.setup == Setup::danglingSymlink)
            EXPECT_FALSE (exists (target)) << "the symlink's target was created";
    }
}

TEST (ClaimDirectory, IsCreatedOwnerOnlyWhateverTheUmask)
{
    for (const mode_t mask : { (mode_t) 0, (mode_t) 022, (mode_t) 0277 })
    {
        SCOPED_TRACE (mask);
        TempClaims temp;
        ASSERT_TRUE (temp.ok());

        const mode_t oldMask = ::umask (mask);
        ClaimResult why {};
        auto claim = ChannelClaim::take (2, ChannelRole::ret, &why, temp.dir());
        ::umask (oldMask);
        EXPECT_EQ (why, ClaimResult::claimed) << describe (why);

        struct stat st {};
        ASSERT_EQ (::lstat (temp.dir(), &st), 0);
        EXPECT_TRUE (S_ISDIR (st.st_mode));
        EXPECT_EQ (st.st_mode & 07777, 0700u);
        EXPECT_EQ (st.st_uid, ::geteuid());

        ASSERT_EQ (::lstat ((temp.claims + "/Ch02.return").c_str(), &st), 0);
        EXPECT_TRUE (S_ISREG (st.st_mode));
        EXPECT_EQ (st.st_mode & 077, 0u);

        // A directory that exists already and is private is used as it is.
        auto again = ChannelClaim::take (2, ChannelRole::send, &why, temp.dir());
        EXPECT_EQ (why, ClaimResult::claimed) << describe (why);
    }
}

//==============================================================================
// The default places on Linux: beside the channel objects in /dev/shm, per user,
// and the user's runtime directory, which no other user can make first. Run in a
// child with its own /dev/shm (holding its runtime directory too), so nobody's
// real claims are touched and the test sees exactly what the claim created.
#if defined(__linux__)
struct DefaultLocationReport
{
    int first = -1, second = -1, probe = -1;
    int directoryMode = -1, directoryIsOurs = 0, lockFileIsRegular = 0;
    int defaultPathMatches = 0;
    int runtimeLockFile = 0;            // the claim is in the runtime directory too
    // Another user made the default directory's name first.
    int squattedFirst = -1, squattedSecond = -1, squattedProbe = -1;
    // ... and then removed it while the claim was held in the runtime directory.
    int unsquattedSecond = -1;
    int noRuntime = -1, noRuntimeProbe = -1;
};

[[noreturn]] void runDefaultLocationChild (int reportFd)
{
    if (::unshare (CLONE_NEWNS) != 0 || ::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit (77);
    if (::mount ("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m,mode=1777") != 0)
        ::_exit (77);

    // Derived here, not asked of the code: the per-user name beside the channels.
    const std::string expected = "/dev/shm/TrymLive_Claims-" + std::to_string (::geteuid());
    // A runtime directory of the child's own, inside its private /dev/shm.
    const std::string runtime = "/dev/shm/runtime";
    if (::mkdir (runtime.c_str(), 0700) != 0 || ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1) != 0)
        ::_exit (78);

    DefaultLocationReport report;
    char path[CLAIM_PATH_CAPACITY];
    report.defaultPathMatches = defaultClaimDirectory (path) && expected == path;

    ClaimResult why {};
    auto claim = ChannelClaim::take (1, ChannelRole::send, &why);
    report.first = (int) why;
    ChannelClaim::take (1, ChannelRole::send, &why);
    report.second = (int) why;
    report.probe = (int) probeClaim (1, ChannelRole::send);

    struct stat st {};
    if (::lstat (expected.c_str(), &st) == 0 && S_ISDIR (st.st_mode))
    {
        report.directoryMode = (int) (st.st_mode & 07777);
        report.directoryIsOurs = st.st_uid == ::geteuid();
    }
    report.lockFileIsRegular = ::lstat ((expected + "/Ch01.send").c_str(), &st) == 0 && S_ISREG (st.st_mode);
    report.runtimeLockFile = ::lstat ((runtime + "/TrymLive_Claims/Ch01.send").c_str(), &st) == 0 && S_ISREG (st.st_mode);
    claim.release();

    // Another user squats the name: claims go on excluding each other in the
    // runtime directory, also after the squatter removes the name again while a
    // claim is held there only.
    if (::rename (expected.c_str(), "/dev/shm/old-claims") != 0 || ::mkdir (expected.c_str(), 0700) != 0
        || ::chown (expected.c_str(), 65534, 65534) != 0)
        ::_exit (78);
    {
        auto held = ChannelClaim::take (1, ChannelRole::ret, &why);
        report.squattedFirst = (int) why;
        ChannelClaim::take (1, ChannelRole::ret, &why);
        report.squattedSecond = (int) why;
        report.squattedProbe = (int) probeClaim (1, ChannelRole::ret);
        if (::rmdir (expected.c_str()) != 0)
            ::_exit (78);
        ChannelClaim::take (1, ChannelRole::ret, &why);
        report.unsquattedSecond = (int) why;
        if (::rename (expected.c_str(), "/dev/shm/new-claims") != 0 || ::mkdir (expected.c_str(), 0700) != 0
            || ::chown (expected.c_str(), 65534, 65534) != 0)
            ::_exit (78);
    }

    // And with no private runtime directory either, the claim is refused as
    // unavailable (which the plug-in says), never taken as free.
    ::chmod (runtime.c_str(), 0755);
    ChannelClaim::take (1, ChannelRole::ret, &why);
    report.noRuntime = (int) why;
    report.noRuntimeProbe = (int) probeClaim (1, ChannelRole::ret);

    const bool sent = ::write (reportFd, &report, sizeof (report)) == (ssize_t) sizeof (report);
    ::_exit (sent ? 0 : 79);
}
#endif

TEST (ClaimDefaultLocation, IsAPrivateDirectoryBesideTheChannelObjectsOrTheRuntimeDirectoryWhenSquatted)
{
#if ! defined(__linux__)
    GTEST_SKIP() << "Linux only: the default directory is in /dev/shm, and checking it needs a private mount namespace";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a private /dev/shm";

    int fds[2];
    ASSERT_EQ (::pipe (fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE (pid, 0);
    if (pid == 0)
    {
        ::close (fds[0]);
        runDefaultLocationChild (fds[1]);
    }
    ::close (fds[1]);
    DefaultLocationReport report;
    const ssize_t got = ::read (fds[0], &report, sizeof (report));
    ::close (fds[0]);
    int status = 0;
    ASSERT_EQ (::waitpid (pid, &status, 0), pid);

    if (WIFEXITED (status) && WEXITSTATUS (status) == 77)
        GTEST_SKIP() << "cannot make a private mount namespace with its own /dev/shm here";
    ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "child status " << status;
    ASSERT_EQ (got, (ssize_t) sizeof (report));

    EXPECT_TRUE (report.defaultPathMatches);
    EXPECT_EQ (report.first, (int) ClaimResult::claimed) << describe ((ClaimResult) report.first);
    EXPECT_EQ (report.second, (int) ClaimResult::heldElsewhere) << describe ((ClaimResult) report.second);
    EXPECT_EQ (report.probe, (int) ClaimState::held);
    EXPECT_EQ (report.directoryMode, 0700);
    EXPECT_TRUE (report.directoryIsOurs);
    EXPECT_TRUE (report.lockFileIsRegular);

    EXPECT_TRUE (report.runtimeLockFile);
    EXPECT_EQ (report.squattedFirst, (int) ClaimResult::claimed) << describe ((ClaimResult) report.squattedFirst);
    EXPECT_EQ (report.squattedSecond, (int) ClaimResult::heldElsewhere) << describe ((ClaimResult) report.squattedSecond);
    EXPECT_EQ (report.squattedProbe, (int) ClaimState::held);
    EXPECT_EQ (report.unsquattedSecond, (int) ClaimResult::heldElsewhere) << describe ((ClaimResult) report.unsquattedSecond);
    EXPECT_EQ (report.noRuntime, (int) ClaimResult::unavailable) << describe ((ClaimResult) report.noRuntime);
    EXPECT_EQ (report.noRuntimeProbe, (int) ClaimState::unknown);
#endif
}
} // namespace
