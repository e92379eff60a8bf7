// Guards how a channel object is found, created and trusted: the name, a fresh
// object zeroed and stamped, a valid one kept with its indexes, a wrong version
// reset completely, owner-only access whatever the umask, refusal of objects
// that another user owns or that cannot be opened, an object the companion made
// first taken as it is, nothing under a name ever making the caller wait, and a
// replaced object told from the one mapped. The same tests run in the build with
// macOS's shared-memory rules, under the layer that gives Linux those rules;
// the few that rest on what only Linux can do say so and are skipped there.

#include "ShmTestSupport.h"
#include "ipc/ChannelReattach.h"
#include "ipc/MappingGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <csignal>
#include <dlfcn.h>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
 #include <sched.h>
 #include <sys/mount.h>
#endif

using namespace TrymIPC;
using halvo_test::ScopedChannels;

namespace
{
#if HALVO_MACOS_SHM_RULES && defined(__linux__)
// The macOS build of the link passes most of these tests on plain Linux too: run
// without the layer, they would prove nothing about macOS's rules.
TEST (MacRulesLayer, IsLoaded)
{
    EXPECT_NE (::dlsym (RTLD_DEFAULT, "halvo_macos_shm_rules_page_size"), nullptr)
        << "run this build with LD_PRELOAD naming the macOS shared-memory rules layer";
}
#endif

TEST (ChannelName, FormatsTwoDigitsAndRefusesOutOfRange)
{
    const struct { int channel; const char* name; } cases[] = {
        { 1, "/TrymLive_Ch01" }, { 7, "/TrymLive_Ch07" }, { 64, "/TrymLive_Ch64" },
        { 0, "" }, { 65, "" }, { -3, "" },
    };
    for (const auto& c : cases)
    {
        char name[CHANNEL_NAME_CAPACITY] = "junk";
        EXPECT_EQ (channelObjectName (c.channel, name), c.name[0] != '\0') << c.channel;
        EXPECT_STREQ (name, c.name) << c.channel;
    }
}

TEST (ChannelOpen, AbsentObjectIsCreatedOwnerOnlyZeroedAndStamped)
{
    constexpr int channel = 42;
    ScopedChannels cleanup { channel };

    // A permissive umask must not widen the object's mode.
    const mode_t oldMask = ::umask (0);
    auto* seg = openChannelForPlugin (channel);
    ::umask (oldMask);
    ASSERT_NE (seg, nullptr);

    struct stat st {};
    ASSERT_TRUE (halvo_test::objectStat (channel, st));
    if (const size_t expected = halvo_test::sizedObjectSize(); expected != 0)
    {
        EXPECT_EQ (st.st_size, (off_t) expected);
    }
    EXPECT_EQ (st.st_mode & 0777, 0600u);

    const auto* bytes = reinterpret_cast<const unsigned char*> (seg);
    const unsigned char header[] = { 0x4D, 0x59, 0x52, 0x54, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0 };
    EXPECT_EQ (std::memcmp (bytes, header, sizeof (header)), 0);
    size_t nonZero = 0;
    for (size_t i = sizeof (header); i < SEGMENT_SIZE; ++i)
        nonZero += bytes[i] != 0;
    EXPECT_EQ (nonZero, 0u);
    unmapChannel (seg);
}

TEST (ChannelOpen, ValidObjectKeepsItsIndexesAndHeader)
{
    constexpr int channel = 43;
    ScopedChannels cleanup { channel };
    auto* first = openChannelForPlugin (channel);
    ASSERT_NE (first, nullptr);
    first->sampleRate.store (48000);
    first->sendRing.writeIndex.store (1234);
    first->returnRing.readIndex.store (99);
    first->returnRing.planes[0][5] = 0.5f;
    unmapChannel (first);

    auto* again = openChannelForPlugin (channel);
    ASSERT_NE (again, nullptr);
    EXPECT_EQ (again->sampleRate.load(), 48000u);
    EXPECT_EQ (again->sendRing.writeIndex.load(), 1234u);
    EXPECT_EQ (again->returnRing.readIndex.load(), 99u);
    EXPECT_EQ (again->returnRing.planes[0][5], 0.5f);
    unmapChannel (again);
}

TEST (ChannelOpen, WrongMagicOrVersionResetsEverything)
{
    const struct { const char* label; uint32_t magic, version; } cases[] = {
        { "version 1", SEGMENT_MAGIC, 1 },
        { "version 3", SEGMENT_MAGIC, 3 },
        { "wrong magic", 0x4D595254, 2 },
    };
    constexpr int channel = 44;
    for (const auto& c : cases)
    {
        ScopedChannels cleanup { channel };
        auto* seg = openChannelForPlugin (channel);
        ASSERT_NE (seg, nullptr);
        seg->magic.store (c.magic);
        seg->version.store (c.version);
        seg->channel.store (9);
        seg->sendRing.writeIndex.store (777);
        seg->returnRing.planes[1][65535] = 3.0f;
        unmapChannel (seg);

        seg = openChannelForPlugin (channel);
        ASSERT_NE (seg, nullptr) << c.label;
        EXPECT_EQ (seg->magic.load(), SEGMENT_MAGIC) << c.label;
        EXPECT_EQ (seg->version.load(), 2u) << c.label;
        EXPECT_EQ (seg->channel.load(), channel) << c.label;
        EXPECT_EQ (seg->sendRing.writeIndex.load(), 0u) << c.label;
        EXPECT_EQ (seg->returnRing.planes[1][65535], 0.0f) << c.label;
        unmapChannel (seg);
    }
}

TEST (ChannelOpen, RefusesWhatCannotBeTrusted)
{
    HALVO_SKIP_WITHOUT_SHM_PATHS();
    constexpr int channel = 45;
    std::string path;
    halvo_test::shmPath (channel, path);

    {
        // A directory in the object's place cannot be opened as shared memory.
        ScopedChannels cleanup { channel };
        ASSERT_EQ (::mkdir (path.c_str(), 0700), 0);
        MapResult why {};
        EXPECT_EQ (openChannelForPlugin (channel, &why), nullptr);
        EXPECT_EQ (why, MapResult::cannotOpen);
        ::rmdir (path.c_str());
    }

    if (::geteuid() == 0)
    {
        // Another user's object: refused even though root could open it.
        ScopedChannels cleanup { channel };
        auto* seg = openChannelForPlugin (channel);
        ASSERT_NE (seg, nullptr);
        unmapChannel (seg);
        ASSERT_EQ (::chown (path.c_str(), 4242, 4242), 0);
        MapResult why {};
        EXPECT_EQ (openChannelForPlugin (channel, &why), nullptr);
        EXPECT_EQ (why, MapResult::foreignOwner);
    }

    MapResult why {};
    EXPECT_EQ (openChannelForPlugin (0, &why), nullptr);
    EXPECT_EQ (why, MapResult::badChannel);
    EXPECT_EQ (openChannelForPlugin (65, &why), nullptr);
}

TEST (ChannelOpen, CompanionSideNeitherCreatesNorAcceptsWrongSizes)
{
    constexpr int channel = 46;
    ScopedChannels cleanup { channel };
    MapResult why {};
    EXPECT_EQ (openExistingChannel (channel, false, &why), nullptr);
    EXPECT_EQ (why, MapResult::missing);

    char name[CHANNEL_NAME_CAPACITY];
    channelObjectName (channel, name);
    const int fd = ::shm_open (name, O_RDWR | O_CREAT, 0600);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, 4096), 0);
    ::close (fd);
    EXPECT_EQ (openExistingChannel (channel, false, &why), nullptr);
    EXPECT_EQ (why, MapResult::wrongSize);
}
//==============================================================================
// Guards against the plug-in's constructor dying of SIGBUS with /dev/shm full:
// sizing a tmpfs object succeeds without memory behind it, and the first write
// into the mapping then raises the signal. Opening must set the memory aside and
// fail cleanly instead. Each case runs in a child with its own small tmpfs on
// /dev/shm (a private mount namespace), so nobody else's channels are touched.
#if defined(__linux__)
struct ChildReport
{
    int result = -1;          // MapResult
    int objectExists = -1;    // the channel object is still there afterwards
};

enum class ShmSetup { nothing, sparseObjectThenFull };

struct FullShmCase
{
    const char* label;
    size_t tmpfsPages;
    ShmSetup setup;
    MapResult expect;
    bool objectStays;
};

size_t pageSize() { return (size_t) ::sysconf (_SC_PAGESIZE); }

// 1,048,960 bytes take 257 pages of 4,096 bytes (256 and a bit); worked out
// from the size, not taken from the code.
size_t segmentPages() { return (1048960 + pageSize() - 1) / pageSize(); }

[[noreturn]] void runChildCase (const FullShmCase& c, int channel, int reportFd)
{
    if (::unshare (CLONE_NEWNS) != 0 || ::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit (77);
    char options[64];
    std::snprintf (options, sizeof (options), "size=%zu,mode=1777", c.tmpfsPages * pageSize());
    if (::mount ("tmpfs", "/dev/shm", "tmpfs", 0, options) != 0)
        ::_exit (77);

    std::string path;
    halvo_test::shmPath (channel, path);

    if (c.setup == ShmSetup::sparseObjectThenFull)
    {
        // An object of the right length with no memory behind it, then a file
        // that takes every page there is.
        const int fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::ftruncate (fd, (off_t) SEGMENT_SIZE) != 0)
            ::_exit (78);
        ::close (fd);
        const int filler = ::open ("/dev/shm/filler", O_RDWR | O_CREAT, 0600);
        std::vector<char> page (pageSize(), 1);
        while (::write (filler, page.data(), page.size()) > 0) {}
        ::close (filler);
    }

    ChildReport report;
    MapResult why {};
    if (auto* seg = openChannelForPlugin (channel, &why))
    {
        // A connected channel must take writes anywhere, its last page included.
        seg->returnRing.planes[1][RING_CAPACITY - 1] = 1.0f;
        unmapChannel (seg);
    }
    report.result = (int) why;
    struct stat st {};
    report.objectExists = ::stat (path.c_str(), &st) == 0;
    const bool sent = ::write (reportFd, &report, sizeof (report)) == (ssize_t) sizeof (report);
    ::_exit (sent ? 0 : 79);
}

TEST (ChannelOpen, FullShmGivesAnUnconnectedChannelAndNoSignal)
{
    if (shm::macRules)
        GTEST_SKIP() << "Linux only: macOS gives an object all its memory when it is sized, so nothing is sparse";
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs in a private mount namespace";

    const FullShmCase cases[] = {
        { "new object, less room than one segment", 64, ShmSetup::nothing, MapResult::cannotReserve, false },
        { "new object, one page short", segmentPages() - 1, ShmSetup::nothing, MapResult::cannotReserve, false },
        { "existing sparse object, no room left", segmentPages(), ShmSetup::sparseObjectThenFull, MapResult::cannotReserve, true },
        { "room for exactly one segment", segmentPages(), ShmSetup::nothing, MapResult::ok, true },
    };
    constexpr int channel = 48;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        int fds[2];
        ASSERT_EQ (::pipe (fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE (pid, 0);
        if (pid == 0)
        {
            ::close (fds[0]);
            runChildCase (c, channel, fds[1]);
        }
        ::close (fds[1]);
        ChildReport report;
        const ssize_t got = ::read (fds[0], &report, sizeof (report));
        ::close (fds[0]);
        int status = 0;
        ASSERT_EQ (::waitpid (pid, &status, 0), pid);

        if (WIFEXITED (status) && WEXITSTATUS (status) == 77)
            GTEST_SKIP() << "cannot make a private mount namespace with its own /dev/shm here";
        ASSERT_FALSE (WIFSIGNALED (status)) << "the opening process was killed by signal " << WTERMSIG (status);
        ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "child status " << status;
        ASSERT_EQ (got, (ssize_t) sizeof (report));
        EXPECT_EQ (report.result, (int) c.expect) << "got " << describe ((MapResult) report.result);
        EXPECT_EQ (report.objectExists, c.objectStays ? 1 : 0);
    }
}
#endif

TEST (ChannelOpen, ObjectWithASecondNameIsRefused)
{
    if (shm::macRules)
        GTEST_SKIP() << "Linux only: macOS's shared-memory objects live outside any file system and cannot be hard-linked";
    constexpr int channel = 49;
    ScopedChannels cleanup { channel };
    std::string path;
    halvo_test::shmPath (channel, path);
    const std::string other = "/dev/shm/halvo-test-other-file";
    ::unlink (other.c_str());

    // Another file of the same user, reachable through the channel's name as well.
    // The plug-in would reset it (its magic is wrong); the companion would write
    // into it (its header is valid), so each side gets the file it would take.
    const struct { const char* label; uint32_t magic; bool pluginSide; } linked[] = {
        { "plug-in side", 0x12345678u, true },
        { "companion side", SEGMENT_MAGIC, false },
    };
    for (const auto& c : linked)
    {
        SCOPED_TRACE (c.label);
        std::vector<uint32_t> content (SEGMENT_SIZE / 4, 0xA5A5A5A5u);
        content[0] = c.magic;
        content[1] = SEGMENT_VERSION;
        const int fd = ::open (other.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE (fd, 0);
        ASSERT_EQ (::write (fd, content.data(), SEGMENT_SIZE), (ssize_t) SEGMENT_SIZE);
        ::close (fd);
        ASSERT_EQ (::link (other.c_str(), path.c_str()), 0);

        MapResult why {};
        auto* seg = c.pluginSide ? openChannelForPlugin (channel, &why) : openExistingChannel (channel, true, &why);
        EXPECT_EQ (seg, nullptr);
        EXPECT_EQ (why, MapResult::hardLinked) << describe (why);
        unmapChannel (seg);

        std::vector<uint32_t> after (SEGMENT_SIZE / 4);
        const int check = ::open (other.c_str(), O_RDONLY);
        ASSERT_EQ (::read (check, after.data(), SEGMENT_SIZE), (ssize_t) SEGMENT_SIZE);
        ::close (check);
        EXPECT_TRUE (after == content) << "the other file was changed";
        ::unlink (path.c_str());
        ::unlink (other.c_str());
    }
}

// Guards against a plug-in that can only use objects it sized itself: on macOS an
// object is sized once in its life, to a whole number of pages, so one that the
// companion made first cannot be sized again and is longer than a segment. It
// must be taken as it is, its indexes kept. Linux makes an object others may read
// owner-only; macOS cannot change the mode and uses the object all the same.
TEST (ChannelOpen, ObjectTheCompanionMadeFirstIsTakenAsItIs)
{
    constexpr int channel = 50;
    const struct { const char* label; mode_t mode; } cases[] = {
        { "owner-only", 0600 },
        { "readable by others", 0644 },
        { "writable by others", 0666 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        ScopedChannels cleanup { channel };
        ASSERT_TRUE (halvo_test::makeCompanionObject (channel, c.mode, 4096));
        struct stat before {};
        ASSERT_TRUE (halvo_test::objectStat (channel, before));

        MapResult why {};
        auto* seg = openChannelForPlugin (channel, &why);
        ASSERT_NE (seg, nullptr) << describe (why);
        EXPECT_EQ (seg->sendRing.writeIndex.load(), 4096u) << "the companion's object was reset";
        // The whole segment is usable, its last sample included.
        seg->returnRing.planes[1][RING_CAPACITY - 1] = 1.0f;
        unmapChannel (seg);

        struct stat after {};
        ASSERT_TRUE (halvo_test::objectStat (channel, after));
        EXPECT_EQ (after.st_size, before.st_size);
        if (const size_t expected = halvo_test::sizedObjectSize(); expected != 0)
        {
            EXPECT_EQ (after.st_size, (off_t) expected);
        }
        EXPECT_EQ (after.st_mode & 0777, shm::macRules ? c.mode : 0600u);
    }
}

// Guards against a plug-in that resizes what it may not: an object of this user
// too small for a channel is sized on Linux, as the plug-in sizes its own; macOS
// can size an object only once, so there it stays unconnected, and stays.
TEST (ChannelOpen, AnObjectTooSmallIsSizedOnLinuxAndLeftAsItIsOnMacOS)
{
    constexpr int channel = 54;
    ScopedChannels cleanup { channel };
    char name[CHANNEL_NAME_CAPACITY];
    channelObjectName (channel, name);
    const int fd = ::shm_open (name, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, 4096), 0);
    ::close (fd);

    MapResult why {};
    auto* seg = openChannelForPlugin (channel, &why);
    struct stat st {};
    ASSERT_TRUE (halvo_test::objectStat (channel, st)) << "the object was removed";
    if (shm::macRules)
    {
        EXPECT_EQ (seg, nullptr);
        EXPECT_EQ (why, MapResult::wrongSize) << describe (why);
        EXPECT_LT (st.st_size, (off_t) 1048960);
    }
    else
    {
        EXPECT_NE (seg, nullptr) << describe (why);
        EXPECT_EQ (st.st_size, (off_t) 1048960);
    }
    unmapChannel (seg);
}

// Guards against a name that holds something other than a shared-memory object:
// anyone can make a FIFO in Linux's /dev/shm, and opening it for reading waits
// for a writer for ever, which hung the plug-in's timer and halvo-link status.
// Each call runs in a child that an alarm ends, so a hang fails the test.
TEST (ChannelOpen, NothingButASharedMemoryObjectIsOpenedAndNothingWaits)
{
    if (shm::macRules)
        GTEST_SKIP() << "Linux only: macOS's shared-memory namespace holds nothing but shared-memory objects";

    constexpr int channel = 51;
    ScopedChannels cleanup { channel };
    std::string path;
    halvo_test::shmPath (channel, path);

    auto* mine = openChannelForPlugin (channel + 1);
    ASSERT_NE (mine, nullptr);
    halvo_test::unlinkChannel (channel + 1);
    ASSERT_EQ (::mkfifo (path.c_str(), 0600), 0);

    const struct { const char* label; int (*call) (int, ChannelSegment*); } calls[] = {
        { "plug-in side", [] (int ch, ChannelSegment*) { MapResult why {}; return openChannelForPlugin (ch, &why) == nullptr ? (int) why : -1; } },
        { "inspection", [] (int ch, ChannelSegment*) { MapResult why {}; return openExistingChannel (ch, false, &why) == nullptr ? (int) why : -1; } },
        { "companion side", [] (int ch, ChannelSegment*) { MapResult why {}; return openExistingChannel (ch, true, &why) == nullptr ? (int) why : -1; } },
        { "re-attach check", [] (int ch, ChannelSegment* seg) { return checkObjectUnderName (ch, *seg, ObjectIdentity {}) == NameCheck::replaced ? (int) MapResult::notSharedMemory : -1; } },
    };
    for (const auto& c : calls)
    {
        SCOPED_TRACE (c.label);
        const pid_t pid = ::fork();
        ASSERT_GE (pid, 0);
        if (pid == 0)
        {
            ::alarm (10);
            ::_exit (c.call (channel, mine));
        }
        int status = 0;
        ASSERT_EQ (::waitpid (pid, &status, 0), pid);
        ASSERT_FALSE (WIFSIGNALED (status)) << "the call did not return (signal " << WTERMSIG (status) << ")";
        ASSERT_TRUE (WIFEXITED (status));
        EXPECT_EQ (WEXITSTATUS (status), (int) MapResult::notSharedMemory);
    }
    struct stat st {};
    EXPECT_EQ (::stat (path.c_str(), &st), 0);
    EXPECT_TRUE (S_ISFIFO (st.st_mode)) << "the FIFO was removed or replaced";
    unmapChannel (mine);
}

// Guards against a companion writing into something the plug-in did not set up
// for it: an object without the magic, of another version or of another user.
// Inspection (read-only) still sees all of them.
TEST (ChannelOpen, CompanionWritesOnlyIntoThePluginsOwnChannels)
{
    HALVO_SKIP_WITHOUT_SHM_PATHS();
    constexpr int channel = 46;
    std::string path;
    halvo_test::shmPath (channel, path);

    const struct { const char* label; uint32_t magic, version; uid_t owner; MapResult expect; } cases[] = {
        { "set up by the plug-in", SEGMENT_MAGIC, SEGMENT_VERSION, ::geteuid(), MapResult::ok },
        { "no magic", 0, 0, ::geteuid(), MapResult::wrongMagic },
        { "magic bytes swapped", 0x4D595254u, SEGMENT_VERSION, ::geteuid(), MapResult::wrongMagic },
        { "version 1", SEGMENT_MAGIC, 1, ::geteuid(), MapResult::wrongVersion },
        { "version 3", SEGMENT_MAGIC, 3, ::geteuid(), MapResult::wrongVersion },
        { "another user's", SEGMENT_MAGIC, SEGMENT_VERSION, 4242, MapResult::foreignOwner },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        if (c.owner != ::geteuid() && ::geteuid() != 0)
            continue; // only root can give an object away

        ScopedChannels cleanup { channel };
        const int fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE (fd, 0);
        // An object's size on macOS is whole pages.
        const size_t size = halvo_test::sizedObjectSize() != 0 ? halvo_test::sizedObjectSize() : SEGMENT_SIZE;
        ASSERT_EQ (::ftruncate (fd, (off_t) size), 0);
        const uint32_t header[2] = { c.magic, c.version };
        ASSERT_EQ (::pwrite (fd, header, sizeof (header), 0), (ssize_t) sizeof (header));
        ::close (fd);
        ASSERT_EQ (::chown (path.c_str(), c.owner, (gid_t) -1), 0);

        MapResult why {};
        auto* seg = openExistingChannel (channel, true, &why);
        EXPECT_EQ (why, c.expect) << describe (why);
        EXPECT_EQ (seg != nullptr, c.expect == MapResult::ok);
        unmapChannel (seg);

        const auto* view = openExistingChannel (channel, false, &why);
        EXPECT_NE (view, nullptr) << describe (why);
        unmapChannel (view);
    }
}
//==============================================================================
// Guards the re-attach rule where the system cannot say which object a
// descriptor is (macOS): a mapping of an object that a restarted companion has
// replaced must be found out, and a live one never given up, however its
// indexes move while it is looked at.
struct IndexCase
{
    const char* label;
    RingIndexes before, named, after;
    bool another;
};

constexpr uint32_t nearWrap = 0xFFFFFF00u;

const IndexCase indexCases[] = {
    { "same object, nothing moving", { 5, 5, 7, 7 }, { 5, 5, 7, 7 }, { 5, 5, 7, 7 }, false },
    { "same object, every index moving while looked at", { 100, 90, 50, 40 }, { 356, 200, 306, 296 }, { 612, 356, 562, 552 }, false },
    { "same object, index caught at either end of its move", { 100, 0, 0, 0 }, { 100, 0, 0, 0 }, { 356, 0, 0, 0 }, false },
    { "same object across the wrap at 2^32", { nearWrap, nearWrap, 0, 0 }, { 0x10u, nearWrap, 0, 0 }, { 0x100u, nearWrap, 0, 0 }, false },
    { "new object, our send index ahead of it", { 9000, 8000, 0, 0 }, { 0, 0, 0, 0 }, { 9256, 8000, 0, 0 }, true },
    { "new object, its companion's return index ahead of ours", { 0, 0, 0, 0 }, { 0, 0, 1024, 0 }, { 0, 0, 0, 0 }, true },
    { "new object, our return index ahead, nothing moving", { 0, 0, 5000, 5000 }, { 0, 0, 0, 0 }, { 0, 0, 5000, 5000 }, true },
    { "new object with larger indexes than ours", { 10, 10, 10, 10 }, { 900, 900, 10, 10 }, { 10, 10, 10, 10 }, true },
    { "indistinguishable: both fresh", { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, false },
    { "new object: ours shows a plug-in at work, it none (a return-only track)", { 0, 0, 0, 0, 1 }, { 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 1 }, true },
    { "same object, the plug-in's first block lands while looked at", { 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 1 }, false },
    { "same object, both show the plug-in at work", { 0, 0, 0, 0, 1 }, { 0, 0, 0, 0, 1 }, { 0, 0, 0, 0, 1 }, false },
};

TEST (ObjectCheck, IndexesOutsideWhatOurMappingShowedMeanAnotherObject)
{
    for (const auto& c : indexCases)
        EXPECT_EQ (showsAnotherObject (c.before, c.named, c.after), c.another) << c.label;
}

// The rule on real objects, as the connection's timer uses it. Each case runs
// with the identity openChannelForPlugin gave (Linux: the inode decides; macOS:
// unknown) and with no identity at all, which sends Linux down macOS's path too.
// A replaced object is found once anything has moved in the one we map, and the
// object we map is never taken for another while its indexes move.
class ObjectCheckPaths : public ::testing::TestWithParam<bool> {};

TEST_P (ObjectCheckPaths, RemovedOrReplacedObjectsAreFoundAndTheLiveOneKept)
{
    const bool withIdentity = GetParam();
    constexpr int channel = 52;
    ScopedChannels cleanup { channel };
    ObjectIdentity identity;
    auto* seg = openChannelForPlugin (channel, nullptr, &identity);
    ASSERT_NE (seg, nullptr);
    EXPECT_EQ (identity.isKnown(), ! shm::macRules);
    if (! withIdentity)
        identity = {};
    const bool byIdentity = identity.isKnown();

    // The live object, looked at while a producer moves our send index as fast
    // as it can and a consumer follows: never taken for another, not even once.
    std::atomic<bool> stop { false };
    std::thread producer ([&]
    {
        PushCursor cursor;
        cursor.attach (seg->sendRing);
        std::vector<float> block (64, 0.5f);
        while (! stop.load())
        {
            ringPush (seg->sendRing, cursor, block.data(), 64);
            ringFlushConsumer (seg->sendRing);   // stands in for the companion reading
        }
    });
    int lookedOther = 0;
    ObjectWatch watch;
    for (int i = 0; i < 1000; ++i)
    {
        lookedOther += checkObjectUnderName (channel, *seg, identity) != NameCheck::current;
        lookedOther += ! watch.isStillCurrent (channel, *seg, identity);
    }
    stop.store (true);
    producer.join();
    EXPECT_EQ (lookedOther, 0);

    // Removed: given up at once (the connection then makes it anew).
    halvo_test::unlinkChannel (channel);
    EXPECT_EQ (checkObjectUnderName (channel, *seg, identity), NameCheck::replaced);
    EXPECT_FALSE (watch.isStillCurrent (channel, *seg, identity));

    // Made anew by a restarted companion: our indexes have moved, so its own
    // differ at once; by indexes, given up at the second look.
    ASSERT_TRUE (halvo_test::makeCompanionObject (channel, 0600));
    watch.reset();
    EXPECT_EQ (checkObjectUnderName (channel, *seg, identity), byIdentity ? NameCheck::replaced : NameCheck::looksReplaced);
    EXPECT_EQ (watch.isStillCurrent (channel, *seg, identity), ! byIdentity);
    EXPECT_FALSE (watch.isStillCurrent (channel, *seg, identity));
    unmapChannel (seg);

    // A mapping in which nothing has moved yet looks like a fresh object: the
    // inode tells them apart; by indexes they are the same until our side pushes
    // its first block.
    halvo_test::unlinkChannel (channel);
    seg = openChannelForPlugin (channel, nullptr, &identity);
    ASSERT_NE (seg, nullptr);
    if (! withIdentity)
        identity = {};
    halvo_test::unlinkChannel (channel);
    ASSERT_TRUE (halvo_test::makeCompanionObject (channel, 0600));
    EXPECT_EQ (checkObjectUnderName (channel, *seg, identity), byIdentity ? NameCheck::replaced : NameCheck::current);
    std::vector<float> block (256, 0.25f);
    const float* planes[1] = { block.data() };
    ringPush (seg->sendRing, planes, 256, 0);
    EXPECT_NE (checkObjectUnderName (channel, *seg, identity), NameCheck::current);
    unmapChannel (seg);
}

INSTANTIATE_TEST_SUITE_P (Identity, ObjectCheckPaths, ::testing::Bool(),
                          [] (const auto& info) { return info.param ? "AsTheSystemGivesIt" : "Unknown"; });

// Guards the price of a false alarm: a flush that moves a write index back
// between two loads makes the same object look like another for one look. That
// one look must not cost the connection (a reconnection drops the frames waiting
// in its return ring); two in a row must.
TEST (ObjectCheck, OneLookAtDifferentIndexesIsNotEnoughTwoInARowAre)
{
    constexpr int channel = 55;
    ScopedChannels cleanup { channel };
    auto* seg = openChannelForPlugin (channel);
    ASSERT_NE (seg, nullptr);
    seg->sendRing.writeIndex.store (5000);
    seg->sendRing.readIndex.store (5000);
    halvo_test::unlinkChannel (channel);

    // The object under the name, whose indexes the test sets at will.
    ASSERT_TRUE (halvo_test::makeCompanionObject (channel, 0600, 5000));
    char name[CHANNEL_NAME_CAPACITY];
    channelObjectName (channel, name);
    const int fd = ::shm_open (name, O_RDWR, 0);
    ASSERT_GE (fd, 0);
    void* p = ::mmap (nullptr, SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);
    ASSERT_NE (p, MAP_FAILED);
    auto* named = static_cast<ChannelSegment*> (p);

    const struct { uint32_t namedSendWrite; bool kept; } looks[] = {
        { 5000, true },     // the same indexes
        { 4000, true },     // one look at another index: kept
        { 5000, true },     // the same again: the suspicion is forgotten
        { 4000, true },
        { 4000, false },    // two in a row: given up
    };
    ObjectWatch watch;
    int look = 0;
    for (const auto& l : looks)
    {
        named->sendRing.writeIndex.store (l.namedSendWrite);
        EXPECT_EQ (watch.isStillCurrent (channel, *seg, ObjectIdentity {}), l.kept) << "look " << look;
        ++look;
    }
    ::munmap (p, SEGMENT_SIZE);
    unmapChannel (seg);
}

// Guards against keeping an orphan for good where nothing in it moves: a track
// that only takes a channel's return, from a companion that never wrote into the
// old object, shows the same (zero) indexes as the new one; and a companion may
// make its object and leave the sizing to the plug-in (macOS). Judged by what the
// objects hold, as on macOS.
TEST (ObjectCheck, ReturnOnlyAndUnsizedReplacementsAreFoundToo)
{
    constexpr int channel = 53;
    char name[CHANNEL_NAME_CAPACITY];
    channelObjectName (channel, name);

    {
        SCOPED_TRACE ("return-only track, nothing ever returned");
        ScopedChannels cleanup { channel };
        auto* seg = openChannelForPlugin (channel);
        ASSERT_NE (seg, nullptr);
        ObjectWatch watch;
        EXPECT_TRUE (watch.isStillCurrent (channel, *seg, ObjectIdentity {}));
        // The track plays: its pulls find nothing, but it is at work on the channel.
        seg->pluginActive.store (1);
        EXPECT_TRUE (watch.isStillCurrent (channel, *seg, ObjectIdentity {})) << "the live object looked replaced";
        halvo_test::unlinkChannel (channel);
        ASSERT_TRUE (halvo_test::makeCompanionObject (channel, 0600));
        EXPECT_EQ (checkObjectUnderName (channel, *seg, ObjectIdentity {}), NameCheck::looksReplaced);
        EXPECT_TRUE (watch.isStillCurrent (channel, *seg, ObjectIdentity {}));
        EXPECT_FALSE (watch.isStillCurrent (channel, *seg, ObjectIdentity {}));
        unmapChannel (seg);
    }
    {
        SCOPED_TRACE ("a companion's object not yet sized");
        ScopedChannels cleanup { channel };
        auto* seg = openChannelForPlugin (channel);
        ASSERT_NE (seg, nullptr);
        halvo_test::unlinkChannel (channel);
        const int fd = ::shm_open (name, O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE (fd, 0);
        ObjectWatch watch;
        // One look: its maker may be about to size it.
        EXPECT_TRUE (watch.isStillCurrent (channel, *seg, ObjectIdentity {}));
        // Sized in the meantime: like our untouched mapping, all zero, so kept.
        ASSERT_EQ (::ftruncate (fd, (off_t) SEGMENT_SIZE), 0);
        EXPECT_TRUE (watch.isStillCurrent (channel, *seg, ObjectIdentity {}));
        unmapChannel (seg);
        ::close (fd);

        // Never sized: given up at the second look, and the plug-in sizes it.
        halvo_test::unlinkChannel (channel);
        seg = openChannelForPlugin (channel);
        ASSERT_NE (seg, nullptr);
        halvo_test::unlinkChannel (channel);
        const int unsized = ::shm_open (name, O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE (unsized, 0);
        ::close (unsized);
        watch.reset();
        EXPECT_TRUE (watch.isStillCurrent (channel, *seg, ObjectIdentity {}));
        EXPECT_FALSE (watch.isStillCurrent (channel, *seg, ObjectIdentity {}));
        unmapChannel (seg);
        MapResult why {};
        seg = openChannelForPlugin (channel, &why);
        EXPECT_NE (seg, nullptr) << describe (why);
        unmapChannel (seg);
    }
}
//==============================================================================
// A companion that shrinks the object under a mapping: on Linux every access
// beyond the new end would raise SIGBUS and kill the host. The guard turns the
// mapping into zero pages, marks it faulted, and a fresh open works again. macOS
// sizes an object once for its lifetime, so this cannot happen there.
void shrinkObject (int channel, off_t size)
{
    std::string path;
    halvo_test::shmPath (channel, path);
    const int fd = ::open (path.c_str(), O_RDWR);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, size), 0);
    ::close (fd);
}

TEST (MappingGuard, AnObjectShrunkUnderAMappingReadsAsZerosAndIsMarkedFaulted)
{
    if (shm::macRules)
        GTEST_SKIP() << "an object is sized once on macOS: it cannot shrink under a mapping";
    ScopedChannels cleanup { 9 };
    for (const off_t size : { (off_t) 0, (off_t) 8192 })
    {
        SCOPED_TRACE (size);
        auto* seg = openChannelForPlugin (9);
        ASSERT_NE (seg, nullptr);
        seg->returnRing.planes[0][60000] = 0.5f;
        EXPECT_FALSE (mappingFaulted (seg));

        shrinkObject (9, size);
        const long before = absorbedFaults();
        volatile float* far = &seg->returnRing.planes[0][60000];
        EXPECT_EQ (*far, 0.0f) << "beyond the new end: a zero page";
        *far = 0.25f;
        EXPECT_EQ (*far, 0.25f) << "and writable, so the audio thread's stores land somewhere harmless";
        EXPECT_TRUE (mappingFaulted (seg));
        EXPECT_EQ (absorbedFaults(), before + 1);
        unmapChannel (seg);

        // Opened again, the object is sized and valid again.
        auto* again = openChannelForPlugin (9);
        ASSERT_NE (again, nullptr);
        EXPECT_FALSE (mappingFaulted (again));
        EXPECT_EQ (again->magic.load(), SEGMENT_MAGIC);
        again->returnRing.planes[0][60000] = 0.75f;
        EXPECT_EQ (again->returnRing.planes[0][60000], 0.75f);
        unmapChannel (again);
    }
}

// A SIGBUS that is not in a channel mapping goes to whatever handled it before:
// a handler of the host's (a crash reporter), or the default, which ends the
// process. Each case runs in a fresh process (this program again, running the
// disabled test below), which touches a truncated file of its own.
TEST (MappingGuard, DISABLED_ChildTouchesAnUnguardedShrunkFile)
{
    ::alarm (10);   // a handler that loops shows as SIGALRM, not as a hang
    const char* handler = std::getenv ("HALVO_HOST_HANDLER");
    if (handler != nullptr)
    {
        // A crash reporter that ends the process, or a one-shot one that only
        // logs and returns (the access then ends the process by default).
        struct sigaction host {};
        if (std::string (handler) == "exits")
        {
            host.sa_sigaction = [] (int, siginfo_t*, void*) { ::_exit (42); };
            host.sa_flags = SA_SIGINFO;
        }
        else
        {
            host.sa_handler = [] (int) {};
            host.sa_flags = SA_RESETHAND;
        }
        sigemptyset (&host.sa_mask);
        ::sigaction (SIGBUS, &host, nullptr);
    }
    // Installs the guard, chained to whatever is there now.
    unmapChannel (openChannelForPlugin (9));

    std::string path;
    halvo_test::shmPath (10, path);
    const int fd = ::open (path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::ftruncate (fd, 65536) != 0)
        ::_exit (3);
    auto* p = static_cast<volatile char*> (::mmap (nullptr, 65536, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED || ::ftruncate (fd, 0) != 0)
        ::_exit (4);
    p[40000] = 1;
    ::_exit (5);    // survived a fault nobody handled: wrong
}

TEST (MappingGuard, AFaultOutsideTheChannelsGoesToTheHandlerBeforeOrEndsTheProcess)
{
    if (shm::macRules)
        GTEST_SKIP() << "an object is sized once on macOS: it cannot shrink under a mapping";
    ScopedChannels cleanup { 9, 10 };
    const struct { const char* label; const char* handler; bool exits42; } cases[] = {
        { "a host's handler that ends the process", "exits", true },
        { "a host's one-shot handler that returns", "one-shot", false },
        { "the default", nullptr, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const pid_t pid = ::fork();
        ASSERT_GE (pid, 0);
        if (pid == 0)
        {
            if (c.handler != nullptr)
                ::setenv ("HALVO_HOST_HANDLER", c.handler, 1);
            // A sanitizer build would put its own SIGBUS handler first.
            for (const char* var : { "ASAN_OPTIONS", "TSAN_OPTIONS" })
            {
                const char* was = std::getenv (var);
                const std::string options = std::string (was != nullptr ? was : "") + " handle_sigbus=0";
                ::setenv (var, options.c_str(), 1);
            }
            ::execl ("/proc/self/exe", "link_tests", "--gtest_also_run_disabled_tests",
                     "--gtest_filter=MappingGuard.DISABLED_ChildTouchesAnUnguardedShrunkFile", (char*) nullptr);
            ::_exit (6);
        }
        int status = 0;
        ASSERT_EQ (::waitpid (pid, &status, 0), pid);
        if (c.exits42)
            EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 42) << "status " << status;
        else
            EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGBUS) << "status " << status;
    }
}
} // namespace
