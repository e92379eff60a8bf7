// Guards against code meant for macOS passing on Linux only because the
// preloaded shared-memory layer silently failed to apply one of macOS's rules:
// each test here fails when its rule is missing, and the program as a whole
// fails when run without the layer. The page size the layer should use is taken
// from HALVO_MACOS_PAGE_SIZE here as well, and every expected size is worked out
// from it, never asked of the layer.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Still exported by glibc for binaries built before 2.33, and no longer declared.
extern "C" int __fxstat (int version, int fd, struct stat* st);
// What _FORTIFY_SOURCE makes of read and pread; declared only under it.
extern "C" ssize_t __read_chk (int fd, void* buf, size_t n, size_t bufferSize);
extern "C" ssize_t __pread_chk (int fd, void* buf, size_t n, off_t offset, size_t bufferSize);

namespace
{
constexpr off_t oddLength = 1048960; // not a multiple of either page size
constexpr int statVersion = 1;       // _STAT_VER on x86_64

long pageSize()
{
    const char* value = std::getenv ("HALVO_MACOS_PAGE_SIZE");
    return value == nullptr ? 16384 : std::atol (value);
}

off_t roundedUp (off_t length)
{
    const off_t page = pageSize();
    return (length + page - 1) / page * page;
}

struct Fd
{
    explicit Fd (int f = -1) : fd (f) {}
    Fd (Fd&& other) noexcept : fd (other.fd) { other.fd = -1; }
    Fd& operator= (Fd&& other) noexcept { std::swap (fd, other.fd); return *this; }
    ~Fd() { if (fd >= 0) ::close (fd); }
    int release() { const int f = fd; fd = -1; return f; }
    int fd;
};

// Errors are checked as errno after -1; errno is cleared first so a stale value
// cannot pass for the expected one.
struct Outcome { long result; int error; };

template <typename Call>
Outcome attempt (Call&& call)
{
    errno = 0;
    const long result = (long) call();
    return { result, result == -1 ? errno : 0 };
}

std::string objectName (const char* tag = "")
{
    return "/halvo_layer_test_" + std::to_string (::getpid()) + tag;
}

// The object seen through its path: the layer only changes descriptors, so
// this shows what Linux really holds.
struct stat pathStat (const std::string& name)
{
    struct stat st {};
    if (::stat (("/dev/shm" + name).c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

class SharedObject : public ::testing::Test
{
protected:
    void SetUp() override { removeObject(); }
    void TearDown() override { removeObject(); }

    // By path, so that even a name the layer refuses is cleaned up.
    void removeObject() const { ::unlink (("/dev/shm" + name).c_str()); }

    Fd open (int flags, mode_t mode = 0600) const { return Fd (::shm_open (name.c_str(), flags, mode)); }
    Fd create (mode_t mode = 0600) const { return open (O_RDWR | O_CREAT | O_EXCL, mode); }

    // A fresh object with the odd length given to its one ftruncate.
    Fd createSized (mode_t mode = 0600) const
    {
        removeObject();
        Fd fd = create (mode);
        if (fd.fd >= 0 && ::ftruncate (fd.fd, oddLength) != 0)
            ADD_FAILURE() << "first ftruncate failed: " << std::strerror (errno);
        return fd;
    }

    const std::string name = objectName();
};

//==============================================================================
TEST (ShmRulesLayer, IsPreloadedWithTheRequestedPageSize)
{
    using PageSizeFunction = long (*)();
    const auto layerPageSize = reinterpret_cast<PageSizeFunction> (::dlsym (RTLD_DEFAULT, "halvo_macos_shm_rules_page_size"));
    ASSERT_NE (layerPageSize, nullptr) << "the macOS shared-memory layer is not loaded: run with LD_PRELOAD=<libmacos_shm_rules.so>";
    EXPECT_EQ (layerPageSize(), pageSize());
}

// A page size the layer does not know must stop the process at start-up, not
// quietly become one it does.
TEST (ShmRulesLayer, RefusesAPageSizeOtherThan16kOr4k)
{
    Dl_info info {};
    const void* symbol = ::dlsym (RTLD_DEFAULT, "halvo_macos_shm_rules_page_size");
    ASSERT_TRUE (symbol != nullptr && ::dladdr (symbol, &info) != 0 && info.dli_fname != nullptr) << "layer not loaded";
    const std::string layerPath = info.dli_fname;

    const struct { const char* value; bool accepted; } cases[] = {
        { "16384", true }, { "4096", true }, { "8192", false }, { "16k", false }, { "", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string ("HALVO_MACOS_PAGE_SIZE=\"") + c.value + "\"");

        std::vector<std::string> settings;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp (*e, "LD_PRELOAD=", 11) != 0 && std::strncmp (*e, "HALVO_MACOS_PAGE_SIZE=", 22) != 0)
                settings.emplace_back (*e);
        settings.push_back ("LD_PRELOAD=" + layerPath);
        settings.push_back (std::string ("HALVO_MACOS_PAGE_SIZE=") + c.value);
        std::vector<char*> envp;
        for (auto& s : settings)
            envp.push_back (s.data());
        envp.push_back (nullptr);

        int errPipe[2];
        ASSERT_EQ (::pipe (errPipe), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, errPipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose (&actions, errPipe[0]);
        char program[] = "/bin/true";
        char* argv[] = { program, nullptr };
        pid_t child = -1;
        const int spawned = ::posix_spawn (&child, program, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy (&actions);
        ::close (errPipe[1]);
        Fd reader (errPipe[0]);
        ASSERT_EQ (spawned, 0);

        std::string message;
        char buffer[256];
        for (ssize_t n; (n = ::read (reader.fd, buffer, sizeof buffer)) > 0;)
            message.append (buffer, (size_t) n);
        int status = 0;
        ASSERT_EQ (::waitpid (child, &status, 0), child);

        if (c.accepted)
        {
            EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << message;
        }
        else
        {
            EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGABRT);
            EXPECT_NE (message.find ("HALVO_MACOS_PAGE_SIZE"), std::string::npos) << message;
        }
    }
}

//==============================================================================
// The mode asked of shm_open is the mode the object gets, whatever the umask,
// and fstat shows it with no file type beside it.
TEST_F (SharedObject, CreatedObjectHasExactlyTheModeAskedFor)
{
    const struct { mode_t umask; mode_t mode; int flags; } cases[] = {
        { 077, 0644, O_CREAT | O_EXCL },
        { 077, 0660, O_CREAT },
        { 077, 0400, O_CREAT | O_EXCL },
        { 0,   0600, O_CREAT | O_EXCL },
        { 0,   0604, O_CREAT },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "umask " << std::oct << c.umask << ", mode " << c.mode
                                           << (c.flags & O_EXCL ? ", O_EXCL" : ""));
        removeObject();
        const mode_t saved = ::umask (c.umask);
        Fd fd = open (O_RDWR | c.flags, c.mode);
        ::umask (saved);
        ASSERT_GE (fd.fd, 0) << std::strerror (errno);

        EXPECT_EQ (pathStat (name).st_mode & 07777, c.mode);
        struct stat st {};
        ASSERT_EQ (::fstat (fd.fd, &st), 0);
        EXPECT_EQ (st.st_mode, c.mode);
    }
}

// Only the creator's mode counts: opening with O_CREAT again changes nothing,
// and fchmod is refused on every descriptor.
TEST_F (SharedObject, AnExistingObjectKeepsItsMode)
{
    Fd first = create (0600);
    ASSERT_GE (first.fd, 0);

    Fd again = open (O_RDWR | O_CREAT, 0666);
    ASSERT_GE (again.fd, 0) << std::strerror (errno);
    EXPECT_EQ (pathStat (name).st_mode & 07777, 0600u);

    const Outcome exclusive = attempt ([&] { return open (O_RDWR | O_CREAT | O_EXCL, 0600).fd; });
    EXPECT_EQ (exclusive.result, -1);
    EXPECT_EQ (exclusive.error, EEXIST);

    for (int fd : { first.fd, again.fd })
    {
        const Outcome o = attempt ([&] { return ::fchmod (fd, 0644); });
        EXPECT_EQ (o.result, -1);
        EXPECT_EQ (o.error, EINVAL);
    }
    EXPECT_EQ (pathStat (name).st_mode & 07777, 0600u);
}

TEST_F (SharedObject, OTruncIsRefusedOnceTheObjectHasALength)
{
    // Before any length it changes nothing, so it is accepted.
    Fd fd = open (O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE (fd.fd, 0) << std::strerror (errno);
    ASSERT_EQ (::ftruncate (fd.fd, oddLength), 0);

    const Outcome o = attempt ([&] { return open (O_RDWR | O_TRUNC).fd; });
    EXPECT_EQ (o.result, -1);
    EXPECT_EQ (o.error, EINVAL);
    EXPECT_EQ (pathStat (name).st_size, roundedUp (oddLength)) << "the object was emptied";
}

//==============================================================================
TEST_F (SharedObject, OnlyTheFirstFtruncateOfAnObjectsLifeSucceeds)
{
    Fd sizer = create();
    Fd other = open (O_RDWR);
    ASSERT_GE (sizer.fd, 0);
    ASSERT_GE (other.fd, 0);
    ASSERT_EQ (::ftruncate (sizer.fd, oddLength), 0) << std::strerror (errno);

    const std::function<int (int, off_t)> truncate = [] (int fd, off_t n) { return ::ftruncate (fd, n); };
    const std::function<int (int, off_t)> truncate64 = [] (int fd, off_t n) { return ::ftruncate64 (fd, n); };
    const off_t rounded = roundedUp (oddLength);
    const struct { const char* what; int fd; off_t length; const std::function<int (int, off_t)>& call; } cases[] = {
        { "same descriptor, same length", sizer.fd, oddLength, truncate },
        { "same descriptor, rounded length", sizer.fd, rounded, truncate },
        { "same descriptor, larger", sizer.fd, 2 * rounded, truncate64 },
        { "second descriptor, same length", other.fd, oddLength, truncate },
        { "second descriptor, smaller", other.fd, pageSize(), truncate64 },
        { "second descriptor, zero", other.fd, 0, truncate },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const Outcome o = attempt ([&] { return c.call (c.fd, c.length); });
        EXPECT_EQ (o.result, -1);
        EXPECT_EQ (o.error, EINVAL);
        EXPECT_EQ (pathStat (name).st_size, rounded);
    }
}

// The one ftruncate rounds the length up to the page, and every page of it is
// allocated there and then: tmpfs's sparse pages would be a SIGBUS waiting for
// the first write when memory runs short, which macOS reports at ftruncate.
TEST_F (SharedObject, LengthIsRoundedUpToThePageAndAllocated)
{
    const off_t page = pageSize();
    const off_t lengths[] = { 1, page - 1, page, page + 1, oddLength };
    for (off_t length : lengths)
    {
        SCOPED_TRACE (::testing::Message() << "length " << length);
        removeObject();
        Fd fd = create();
        ASSERT_GE (fd.fd, 0);
        ASSERT_EQ (::ftruncate (fd.fd, length), 0) << std::strerror (errno);

        const off_t expected = roundedUp (length);
        struct stat st {};
        ASSERT_EQ (::fstat (fd.fd, &st), 0);
        EXPECT_EQ (st.st_size, expected);

        const struct stat real = pathStat (name);
        EXPECT_EQ (real.st_size, expected);
        EXPECT_GE ((off_t) real.st_blocks * 512, expected) << "pages left sparse";
    }
}

TEST_F (SharedObject, AFailedAllocationLeavesTheObjectUnsized)
{
    struct statvfs fs {};
    ASSERT_EQ (::statvfs ("/dev/shm", &fs), 0);
    if (fs.f_blocks == 0)
        GTEST_SKIP() << "/dev/shm has no size limit to exceed";

    Fd fd = create();
    ASSERT_GE (fd.fd, 0);
    const off_t tooLarge = (off_t) (fs.f_blocks * fs.f_frsize) + pageSize();
    const Outcome o = attempt ([&] { return ::ftruncate (fd.fd, tooLarge); });
    EXPECT_EQ (o.result, -1);
    EXPECT_EQ (o.error, ENOMEM);
    EXPECT_EQ (pathStat (name).st_size, 0);

    // Nothing was allocated, so the object can still be given its length.
    EXPECT_EQ (::ftruncate (fd.fd, oddLength), 0) << std::strerror (errno);
}

// Two threads giving a new object its length at once: one wins, the other is
// refused as a second ftruncate, never both sized.
TEST_F (SharedObject, ConcurrentFirstFtruncatesLetExactlyOneThrough)
{
    for (int round = 0; round < 200; ++round)
    {
        removeObject();
        Fd a = create();
        Fd b = open (O_RDWR);
        ASSERT_GE (a.fd, 0);
        ASSERT_GE (b.fd, 0);

        std::atomic<int> ready { 0 };
        Outcome outcomes[2] {};
        auto race = [&] (int index, int fd, off_t length)
        {
            ready.fetch_add (1);
            while (ready.load() < 2)
                std::this_thread::yield();
            outcomes[index] = attempt ([&] { return ::ftruncate (fd, length); });
        };
        std::thread first (race, 0, a.fd, 1);
        std::thread second (race, 1, b.fd, pageSize() + 1);
        first.join();
        second.join();

        const int successes = (outcomes[0].result == 0) + (outcomes[1].result == 0);
        ASSERT_EQ (successes, 1) << "round " << round;
        const Outcome& loser = outcomes[0].result == 0 ? outcomes[1] : outcomes[0];
        ASSERT_EQ (loser.error, EINVAL) << "round " << round;
    }
}

//==============================================================================
// pshm_stat: everything cleared but the permission bits, owner, group and size,
// through each entry point code built here or against an older glibc calls.
TEST_F (SharedObject, FstatShowsOnlyModeOwnersAndSize)
{
    Fd fd = createSized (0640);
    ASSERT_GE (fd.fd, 0);

    struct stat expected;
    std::memset (&expected, 0, sizeof expected);
    expected.st_mode = 0640;
    expected.st_uid = ::geteuid();
    expected.st_gid = ::getegid();
    expected.st_size = roundedUp (oddLength);

    const struct { const char* what; std::function<int (struct stat*)> call; } cases[] = {
        { "fstat", [&] (struct stat* st) { return ::fstat (fd.fd, st); } },
        { "fstat64", [&] (struct stat* st) { return ::fstat64 (fd.fd, reinterpret_cast<struct stat64*> (st)); } },
        { "__fxstat", [&] (struct stat* st) { return ::__fxstat (statVersion, fd.fd, st); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        struct stat st;
        std::memset (&st, 0xa5, sizeof st);
        ASSERT_EQ (c.call (&st), 0);
        EXPECT_EQ (st.st_dev, 0u);
        EXPECT_EQ (st.st_ino, 0u);
        EXPECT_EQ (st.st_nlink, 0u);
        EXPECT_EQ (st.st_mode & S_IFMT, 0u) << "a file type is shown";
        EXPECT_EQ (st.st_mode, expected.st_mode);
        EXPECT_EQ (st.st_size, expected.st_size);
        EXPECT_EQ (std::memcmp (&st, &expected, sizeof st), 0) << "fields other than mode, owner, group and size are set";
    }
}

//==============================================================================
// No data moves through a shared-memory descriptor: read and write have no
// operation behind them, positioned I/O is for files only, and a descriptor
// not open for the direction is refused as such first.
TEST_F (SharedObject, ReadAndWriteCallsAreRefused)
{
    Fd sized = createSized();
    ASSERT_GE (sized.fd, 0);

    char buffer[64] {};
    using Call = std::function<long (int)>;
    const Call doRead = [&] (int fd) { return (long) ::read (fd, buffer, sizeof buffer); };
    const Call doReadChk = [&] (int fd) { return (long) ::__read_chk (fd, buffer, sizeof buffer, sizeof buffer); };
    const Call doPread = [&] (int fd) { return (long) ::pread (fd, buffer, sizeof buffer, 0); };
    const Call doPread64 = [&] (int fd) { return (long) ::pread64 (fd, buffer, sizeof buffer, 0); };
    const Call doPreadChk = [&] (int fd) { return (long) ::__pread_chk (fd, buffer, sizeof buffer, 0, sizeof buffer); };
    const Call doWrite = [&] (int fd) { return (long) ::write (fd, buffer, sizeof buffer); };
    const Call doPwrite = [&] (int fd) { return (long) ::pwrite (fd, buffer, sizeof buffer, 0); };
    const Call doPwrite64 = [&] (int fd) { return (long) ::pwrite64 (fd, buffer, sizeof buffer, 0); };

    const struct { const char* what; int access; const Call& call; int error; } cases[] = {
        { "read", O_RDWR, doRead, ENXIO },
        { "__read_chk", O_RDONLY, doReadChk, ENXIO },
        { "pread", O_RDWR, doPread, ESPIPE },
        { "pread64", O_RDONLY, doPread64, ESPIPE },
        { "__pread_chk", O_RDWR, doPreadChk, ESPIPE },
        { "write", O_RDWR, doWrite, ENXIO },
        { "pwrite", O_RDWR, doPwrite, ESPIPE },
        { "pwrite64", O_RDWR, doPwrite64, ESPIPE },
        { "pread, write-only", O_WRONLY, doPread, EBADF },
        { "write, read-only", O_RDONLY, doWrite, EBADF },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Fd fd = open (c.access);
        ASSERT_GE (fd.fd, 0) << std::strerror (errno);
        const Outcome o = attempt ([&] { return c.call (fd.fd); });
        EXPECT_EQ (o.result, -1);
        EXPECT_EQ (o.error, c.error);
    }
}

//==============================================================================
// pshm_mmap: shared mappings only, only of a sized object, and within its
// length rounded to the page, all of which then holds memory.
TEST_F (SharedObject, MmapOnlyMapsASizedObjectWithinItsPages)
{
    using Map = std::function<void* (size_t, int, off_t)>;
    Fd fd = create();
    ASSERT_GE (fd.fd, 0);
    const Map map = [&] (size_t n, int flags, off_t at) { return ::mmap (nullptr, n, PROT_READ | PROT_WRITE, flags, fd.fd, at); };
    const Map map64 = [&] (size_t n, int flags, off_t at) { return ::mmap64 (nullptr, n, PROT_READ | PROT_WRITE, flags, fd.fd, at); };

    const size_t page = (size_t) pageSize();
    const size_t rounded = (size_t) roundedUp (oddLength);

    auto expectRefused = [] (const Map& call, size_t n, int flags, off_t at)
    {
        errno = 0;
        void* p = call (n, flags, at);
        EXPECT_EQ (p, MAP_FAILED);
        EXPECT_EQ (errno, EINVAL);
        if (p != MAP_FAILED)
            ::munmap (p, n);
    };

    {
        SCOPED_TRACE ("before ftruncate");
        expectRefused (map, page, MAP_SHARED, 0);
    }

    ASSERT_EQ (::ftruncate (fd.fd, oddLength), 0);

    const struct { const char* what; size_t length; int flags; off_t offset; const Map& call; } refused[] = {
        { "a page past the end", rounded + page, MAP_SHARED, 0, map },
        { "from the end", page, MAP_SHARED, (off_t) rounded, map64 },
        { "across the end", 2 * page, MAP_SHARED, (off_t) (rounded - page), map },
        { "private", page, MAP_PRIVATE, 0, map64 },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.what);
        expectRefused (c.call, c.length, c.flags, c.offset);
    }

    // Touching a page past the real end would be a SIGBUS, not a failure.
    ASSERT_EQ (pathStat (name).st_size, (off_t) rounded);
    void* whole = map (rounded, MAP_SHARED, 0);
    ASSERT_NE (whole, MAP_FAILED) << std::strerror (errno);
    void* lastPage = map64 (page, MAP_SHARED, (off_t) (rounded - page));
    ASSERT_NE (lastPage, MAP_FAILED) << std::strerror (errno);

    // Every page, the last byte of the rounded length included, is there to use.
    auto* bytes = static_cast<unsigned char*> (whole);
    for (size_t at = 0; at < rounded; at += page)
        bytes[at] = (unsigned char) (at / page + 1);
    bytes[rounded - 1] = 0x5a;
    EXPECT_EQ (static_cast<unsigned char*> (lastPage)[page - 1], 0x5a);

    ::munmap (lastPage, page);
    ::munmap (whole, rounded);
}

//==============================================================================
// PSHMNAMLEN: 31 characters at most, the leading "/" counted. shm_unlink
// reports a bad name as EINVAL rather than ENAMETOOLONG.
TEST (SharedObjectName, IsAtMost31CharactersWithTheSlash)
{
    for (size_t length : { size_t (31), size_t (32) })
    {
        std::string name = objectName ("_");
        name.resize (length, 'n');
        SCOPED_TRACE (name);
        const std::string path = "/dev/shm" + name;
        ::unlink (path.c_str());

        const Outcome opened = attempt ([&] { return ::shm_open (name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600); });
        if (opened.result >= 0)
            ::close ((int) opened.result);
        const Outcome unlinked = attempt ([&] { return ::shm_unlink (name.c_str()); });
        ::unlink (path.c_str());

        if (length <= 31)
        {
            EXPECT_GE (opened.result, 0) << std::strerror (opened.error);
            EXPECT_EQ (unlinked.result, 0) << std::strerror (unlinked.error);
        }
        else
        {
            EXPECT_EQ (opened.result, -1);
            EXPECT_EQ (opened.error, ENAMETOOLONG);
            EXPECT_EQ (unlinked.result, -1);
            EXPECT_EQ (unlinked.error, EINVAL);
        }
    }
}

//==============================================================================
// A duplicate shares the open object, and with it the rules; a descriptor
// number given over to another file leaves them behind.
TEST_F (SharedObject, DuplicatesKeepTheRules)
{
    Fd original = createSized();
    ASSERT_GE (original.fd, 0);

    const struct { const char* what; std::function<int()> duplicate; } cases[] = {
        { "dup", [&] { return ::dup (original.fd); } },
        { "dup2", [&] { Fd spare (::open ("/dev/null", O_RDONLY)); return ::dup2 (original.fd, spare.release()); } },
        { "dup3", [&] { Fd spare (::open ("/dev/null", O_RDONLY)); return ::dup3 (original.fd, spare.release(), O_CLOEXEC); } },
        { "F_DUPFD", [&] { return ::fcntl (original.fd, F_DUPFD, 100); } },
        { "F_DUPFD_CLOEXEC", [&] { return ::fcntl (original.fd, F_DUPFD_CLOEXEC, 200); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Fd copy (c.duplicate());
        ASSERT_GE (copy.fd, 0) << std::strerror (errno);

        char byte = 0;
        const Outcome readOne = attempt ([&] { return ::read (copy.fd, &byte, 1); });
        EXPECT_EQ (readOne.error, ENXIO);
        const Outcome resized = attempt ([&] { return ::ftruncate (copy.fd, 2 * oddLength); });
        EXPECT_EQ (resized.error, EINVAL);
        struct stat st {};
        ASSERT_EQ (::fstat (copy.fd, &st), 0);
        EXPECT_EQ (st.st_ino, 0u);

        // The same number, now another file: ordinary again.
        Fd devNull (::open ("/dev/null", O_RDONLY));
        ASSERT_EQ (::dup2 (devNull.fd, copy.fd), copy.fd);
        EXPECT_EQ (::read (copy.fd, &byte, 1), 0) << std::strerror (errno);
    }
}

//==============================================================================
// Any other descriptor keeps Linux's behaviour, even one whose number last
// belonged to a shared-memory object that was closed by a call the layer does
// not see.
TEST_F (SharedObject, OrdinaryDescriptorsAreUntouched)
{
    Fd shm = createSized();
    ASSERT_GE (shm.fd, 0);
    const int reusedNumber = shm.release();
    ASSERT_EQ (::close_range ((unsigned) reusedNumber, (unsigned) reusedNumber, 0), 0);

    char path[] = "/tmp/halvo_layer_test_XXXXXX";
    Fd file (::mkstemp (path));
    ASSERT_GE (file.fd, 0);
    ::unlink (path);
    ASSERT_EQ (file.fd, reusedNumber) << "the lowest free number should have been reused";

    ASSERT_EQ (::ftruncate (file.fd, oddLength), 0);
    ASSERT_EQ (::ftruncate64 (file.fd, oddLength + 1), 0) << "a second ftruncate";
    struct stat st {};
    ASSERT_EQ (::fstat (file.fd, &st), 0);
    EXPECT_EQ (st.st_size, oddLength + 1) << "the length was rounded";
    EXPECT_TRUE (S_ISREG (st.st_mode));
    EXPECT_NE (st.st_ino, 0u);
    EXPECT_EQ (st.st_nlink, 0u); // unlinked above
    struct stat old {};
    ASSERT_EQ (::__fxstat (statVersion, file.fd, &old), 0);
    EXPECT_EQ (old.st_ino, st.st_ino);

    EXPECT_EQ (::fchmod (file.fd, 0640), 0) << std::strerror (errno);
    EXPECT_EQ (::write (file.fd, "abc", 3), 3);
    EXPECT_EQ (::pwrite (file.fd, "xyz", 3, 10), 3);
    char buffer[3] {};
    EXPECT_EQ (::pread (file.fd, buffer, 3, 10), 3);
    EXPECT_EQ (std::string (buffer, 3), "xyz");
    ASSERT_EQ (::lseek (file.fd, 0, SEEK_SET), 0);
    EXPECT_EQ (::read (file.fd, buffer, 3), 3);
    EXPECT_EQ (std::string (buffer, 3), "abc");

    // Mapped privately and past the end, as Linux allows for files.
    const size_t beyond = (size_t) roundedUp (oddLength) + (size_t) pageSize();
    void* p = ::mmap (nullptr, beyond, PROT_READ, MAP_PRIVATE, file.fd, 0);
    EXPECT_NE (p, MAP_FAILED) << std::strerror (errno);
    if (p != MAP_FAILED)
        ::munmap (p, beyond);

    // Linux's own errors come through unchanged.
    const Outcome badRead = attempt ([&] { return ::read (-1, buffer, 1); });
    EXPECT_EQ (badRead.error, EBADF);
    const Outcome badTruncate = attempt ([&] { return ::ftruncate (-1, 1); });
    EXPECT_EQ (badTruncate.error, EBADF);
}
} // namespace
