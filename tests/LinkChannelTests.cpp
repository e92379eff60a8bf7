// Guards how a channel object is found, created and trusted: the name, a fresh
// object zeroed and stamped, a valid one kept with its indexes, a wrong version
// reset completely, owner-only access whatever the umask, and refusal of objects
// that another user owns or that cannot be opened.

#include "ShmTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace TrymIPC;
using halvo_test::ScopedChannels;

namespace
{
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

    std::string path;
    struct stat st {};
    ASSERT_EQ (::stat (halvo_test::shmPath (channel, path), &st), 0);
    EXPECT_EQ (st.st_size, (off_t) 1048960);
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

TEST (ChannelOpen, ObjectWithASecondNameIsRefusedAndOwnObjectsBecomeOwnerOnly)
{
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

    // An object of our own left readable by others is made owner-only again.
    auto* seg = openChannelForPlugin (channel);
    ASSERT_NE (seg, nullptr);
    unmapChannel (seg);
    ASSERT_EQ (::chmod (path.c_str(), 0644), 0);
    seg = openChannelForPlugin (channel);
    ASSERT_NE (seg, nullptr);
    unmapChannel (seg);
    struct stat st {};
    ASSERT_EQ (::stat (path.c_str(), &st), 0);
    EXPECT_EQ (st.st_mode & 0777, 0600u);
}

// Guards against a companion writing into something the plug-in did not set up
// for it: an object without the magic, of another version or of another user.
// Inspection (read-only) still sees all of them.
TEST (ChannelOpen, CompanionWritesOnlyIntoThePluginsOwnChannels)
{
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
        ASSERT_EQ (::ftruncate (fd, (off_t) SEGMENT_SIZE), 0);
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
} // namespace
