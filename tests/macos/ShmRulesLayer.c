/*
    Preloaded (LD_PRELOAD) into a Linux process, this gives the descriptors that
    shm_open hands out the treatment macOS's kernel gives POSIX shared-memory
    objects. On Linux such an object is an ordinary tmpfs file, so code written
    for macOS would otherwise pass here on leniency that macOS never shows it:
    resizing, reading, chmod, a umask-trimmed mode, sparse pages.

    Each rule names the function of Apple's xnu sources it follows (mostly
    bsd/kern/posix_shm.c; the rest bsd/kern/sys_generic.c, kern_descrip.c,
    vfs_syscalls.c). Where two xnu generations differ, the rule follows the
    current one (the posix_shm.c rewritten around PSHM_ALLOCATING), which every
    macOS that runs on Apple Silicon has.

    Descriptors that did not come from shm_open go straight to the C library.
*/

#define _GNU_SOURCE
#undef _FORTIFY_SOURCE // the interposers must be plain definitions, not fortify wrappers

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define LAYER_API __attribute__ ((visibility ("default")))

// No longer declared by glibc's headers (2.33 on), but still exported, and
// binaries built against an older glibc call them for every fstat.
extern int __fxstat (int version, int fd, struct stat* st);
extern int __fxstat64 (int version, int fd, struct stat64* st);

// What _FORTIFY_SOURCE turns read and pread into when the buffer size is known.
extern ssize_t __read_chk (int fd, void* buf, size_t n, size_t bufferSize);
extern ssize_t __pread_chk (int fd, void* buf, size_t n, off_t offset, size_t bufferSize);
extern ssize_t __pread64_chk (int fd, void* buf, size_t n, off64_t offset, size_t bufferSize);

//==============================================================================
// The C library's own functions, looked up on first use. A lookup that loses a
// race stores the same pointer, so no lock is needed; the constructor below
// resolves all of them so that dlsym (which may allocate) stays out of the
// intercepted calls in practice.

static void* realSymbol (void* _Atomic* slot, const char* name)
{
    void* f = atomic_load_explicit (slot, memory_order_acquire);
    if (f == NULL)
    {
        f = dlsym (RTLD_NEXT, name);
        if (f == NULL)
        {
            fprintf (stderr, "macos_shm_rules: the C library has no %s\n", name);
            abort();
        }
        atomic_store_explicit (slot, f, memory_order_release);
    }
    return f;
}

#define REAL_SLOT(name) static void* _Atomic real_##name
#define REAL(name) ((__typeof__ (&name)) realSymbol (&real_##name, #name))

REAL_SLOT (shm_open);
REAL_SLOT (shm_unlink);
REAL_SLOT (close);
REAL_SLOT (dup);
REAL_SLOT (dup2);
REAL_SLOT (dup3);
REAL_SLOT (fcntl);
REAL_SLOT (fcntl64);
REAL_SLOT (ftruncate);
REAL_SLOT (ftruncate64);
REAL_SLOT (fstat);
REAL_SLOT (fstat64);
REAL_SLOT (__fxstat);
REAL_SLOT (__fxstat64);
REAL_SLOT (read);
REAL_SLOT (__read_chk);
REAL_SLOT (pread);
REAL_SLOT (pread64);
REAL_SLOT (__pread_chk);
REAL_SLOT (__pread64_chk);
REAL_SLOT (write);
REAL_SLOT (pwrite);
REAL_SLOT (pwrite64);
REAL_SLOT (fchmod);
REAL_SLOT (mmap);
REAL_SLOT (mmap64);

//==============================================================================
// The page size of the emulated Mac: 16 KiB on Apple Silicon (also when unset),
// 4 KiB on Intel. Any other value is a mistake in the test set-up, and carrying
// on with a default would test a machine nobody asked for.

static _Atomic long configuredPageSize;

static long pageSize (void)
{
    long size = atomic_load_explicit (&configuredPageSize, memory_order_relaxed);
    if (size != 0)
        return size;

    const char* value = getenv ("HALVO_MACOS_PAGE_SIZE");
    if (value == NULL || strcmp (value, "16384") == 0)
        size = 16384;
    else if (strcmp (value, "4096") == 0)
        size = 4096;
    else
    {
        fprintf (stderr, "macos_shm_rules: HALVO_MACOS_PAGE_SIZE is \"%s\"; it must be 16384 (Apple Silicon) or 4096 (Intel)\n", value);
        abort();
    }

    atomic_store_explicit (&configuredPageSize, size, memory_order_relaxed);
    return size;
}

// Lets a test program see that it runs under the layer, and with which pages.
LAYER_API long halvo_macos_shm_rules_page_size (void)
{
    return pageSize();
}

static void lockForFork (void);
static void unlockAfterFork (void);

__attribute__ ((constructor)) static void startLayer (void)
{
    pageSize();
    pthread_atfork (lockForFork, unlockAfterFork, unlockAfterFork);

    (void) REAL (shm_open); (void) REAL (shm_unlink); (void) REAL (close);
    (void) REAL (dup); (void) REAL (dup2); (void) REAL (dup3);
    (void) REAL (fcntl); (void) REAL (fcntl64);
    (void) REAL (ftruncate); (void) REAL (ftruncate64);
    (void) REAL (fstat); (void) REAL (fstat64); (void) REAL (__fxstat); (void) REAL (__fxstat64);
    (void) REAL (read); (void) REAL (__read_chk);
    (void) REAL (pread); (void) REAL (pread64); (void) REAL (__pread_chk); (void) REAL (__pread64_chk);
    (void) REAL (write); (void) REAL (pwrite); (void) REAL (pwrite64);
    (void) REAL (fchmod); (void) REAL (mmap); (void) REAL (mmap64);
}

static uint64_t roundToPage (uint64_t n)
{
    const uint64_t mask = (uint64_t) pageSize() - 1;
    return (n + mask) & ~mask;
}

//==============================================================================
// Which descriptors are shared-memory ones: the inode each shm_open descriptor
// had when it was opened, indexed by descriptor, 0 for none. A descriptor is
// only treated as shared memory while it still refers to that inode, so one
// closed behind the layer's back (fclose, close_range) and reused for some
// other file never inherits the rules. shm_open refuses to hand out a
// descriptor at or above the limit (see trackOpened); only a duplicate moved
// up there by dup2 or F_DUPFD would leave the rules behind.

enum { DESCRIPTOR_LIMIT = 65536 };

static _Atomic uint64_t trackedInode[DESCRIPTOR_LIMIT];
static _Atomic uint64_t shmDevice; // all of glibc's objects live on /dev/shm's one file system

static uint64_t trackedAt (int fd)
{
    if (fd < 0 || fd >= DESCRIPTOR_LIMIT)
        return 0;
    return atomic_load_explicit (&trackedInode[fd], memory_order_acquire);
}

static void setTracked (int fd, uint64_t inode)
{
    if (fd >= 0 && fd < DESCRIPTOR_LIMIT)
        atomic_store_explicit (&trackedInode[fd], inode, memory_order_release);
}

// Whether the real fstat of fd shows the object that shm_open gave it.
static int isSharedMemory (int fd, dev_t device, ino_t inode)
{
    const uint64_t tracked = trackedAt (fd);
    return tracked != 0 && tracked == (uint64_t) inode
        && (uint64_t) device == atomic_load_explicit (&shmDevice, memory_order_relaxed);
}

// The real fstat of a shared-memory descriptor, or 0 for any other one. The
// caller's errno survives, whatever the answer.
static int lookUp (int fd, struct stat* st)
{
    if (trackedAt (fd) == 0)
        return 0;

    const int savedErrno = errno;
    const int found = REAL (fstat) (fd, st) == 0 && isSharedMemory (fd, st->st_dev, st->st_ino);
    errno = savedErrno;
    return found;
}

static int isSharedMemoryFd (int fd)
{
    struct stat st;
    return lookUp (fd, &st);
}

static int failWith (int error)
{
    errno = error;
    return -1;
}

// The access mode the descriptor was opened with, or -1 if it is gone.
static int accessMode (int fd)
{
    const int savedErrno = errno;
    const int flags = REAL (fcntl) (fd, F_GETFL);
    errno = savedErrno;
    return flags < 0 ? -1 : (flags & O_ACCMODE);
}

static int canRead (int fd)
{
    const int mode = accessMode (fd);
    return mode == O_RDONLY || mode == O_RDWR;
}

static int canWrite (int fd)
{
    const int mode = accessMode (fd);
    return mode == O_WRONLY || mode == O_RDWR;
}

//==============================================================================
// Names. xnu's pshm_get_name copies at most PSHMNAMLEN + 1 bytes, the
// terminating zero included, so a name has at most 31 characters, its leading
// "/" counted (names are not stripped of it on macOS). Longer names fail in
// copyinstr with ENAMETOOLONG, and an empty one with EINVAL.

enum { PSHMNAMLEN = 31 };

static int nameError (const char* name)
{
    if (name == NULL)
        return EFAULT;
    const size_t length = strnlen (name, PSHMNAMLEN + 1);
    if (length > PSHMNAMLEN)
        return ENAMETOOLONG;
    return length == 0 ? EINVAL : 0;
}

// Records a descriptor shm_open got from the C library, or gives it back.
static int trackOpened (int fd, const char* name, int created, int oflag)
{
    struct stat st;
    int error = 0;

    if (fd >= DESCRIPTOR_LIMIT)
        error = EMFILE;
    else if (REAL (fstat) (fd, &st) != 0)
        error = errno;
    // shm_open: O_TRUNC is refused once the object has its length (PSHM_ALLOCATED);
    // before that it changes nothing. Sized is approximated as in ftruncate below.
    else if (! created && (oflag & O_TRUNC) != 0 && st.st_size != 0)
        error = EINVAL;

    if (error != 0)
    {
        REAL (close) (fd);
        if (created)
            REAL (shm_unlink) (name);
        return failWith (error);
    }

    uint64_t noDevice = 0;
    atomic_compare_exchange_strong (&shmDevice, &noDevice, (uint64_t) st.st_dev);
    setTracked (fd, (uint64_t) st.st_ino);
    return fd;
}

LAYER_API int shm_open (const char* name, int oflag, mode_t mode)
{
    const int error = nameError (name);
    if (error != 0)
        return failWith (error);

    // shm_open: FFLAGS(oflag) must give read or write access; O_ACCMODE gives neither.
    if ((oflag & O_ACCMODE) == O_ACCMODE)
        return failWith (EINVAL);

    // O_TRUNC is never passed on: it changes nothing on an object without a
    // length, and one with a length is refused (trackOpened), not emptied.
    const int flags = oflag & ~O_TRUNC;

    if ((flags & O_CREAT) == 0)
    {
        const int fd = REAL (shm_open) (name, flags, mode);
        return fd < 0 ? fd : trackOpened (fd, name, 0, oflag);
    }

    // shm_open: the new object's mode is cmode & ALLPERMS, stored as given,
    // with no umask applied. Only an object made here gets that mode; one that
    // already exists keeps its own, as on macOS.
    for (;;)
    {
        int fd = REAL (shm_open) (name, flags | O_EXCL, mode);
        if (fd >= 0)
        {
            if (REAL (fchmod) (fd, mode & 07777) != 0)
            {
                const int chmodError = errno;
                REAL (close) (fd);
                REAL (shm_unlink) (name);
                return failWith (chmodError);
            }
            return trackOpened (fd, name, 1, oflag);
        }

        if (errno != EEXIST || (oflag & O_EXCL) != 0)
            return -1;

        fd = REAL (shm_open) (name, flags & ~O_CREAT, mode);
        if (fd >= 0)
            return trackOpened (fd, name, 0, oflag);

        // Removed between the two calls: it is ours to create after all.
        if (errno != ENOENT)
            return -1;
    }
}

LAYER_API int shm_unlink (const char* name)
{
    // shm_unlink reports any failure of pshm_get_name as EINVAL.
    if (nameError (name) != 0)
        return failWith (EINVAL);
    return REAL (shm_unlink) (name);
}

//==============================================================================
// Descriptor bookkeeping. The entry is cleared before the real close so that a
// descriptor number reused at once by another thread's shm_open keeps its entry.

LAYER_API int close (int fd)
{
    setTracked (fd, 0);
    return REAL (close) (fd);
}

// A duplicate shares the original's open file, and so its rules.
static int inherit (int from, int to)
{
    if (to >= 0)
        setTracked (to, trackedAt (from));
    return to;
}

LAYER_API int dup (int fd)
{
    return inherit (fd, REAL (dup) (fd));
}

LAYER_API int dup2 (int fd, int target)
{
    const int result = REAL (dup2) (fd, target);
    return fd == target ? result : inherit (fd, result);
}

LAYER_API int dup3 (int fd, int target, int flags)
{
    return inherit (fd, REAL (dup3) (fd, target, flags));
}

// Every fcntl command takes at most one argument, an int or a pointer; glibc
// itself forwards it as a pointer-sized value.
static int forwardFcntl (int (*real) (int, int, ...), int fd, int command, void* argument)
{
    const int result = real (fd, command, argument);
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC)
        return inherit (fd, result);
    return result;
}

LAYER_API int fcntl (int fd, int command, ...)
{
    va_list args;
    va_start (args, command);
    void* argument = va_arg (args, void*);
    va_end (args);
    return forwardFcntl (REAL (fcntl), fd, command, argument);
}

LAYER_API int fcntl64 (int fd, int command, ...)
{
    va_list args;
    va_start (args, command);
    void* argument = va_arg (args, void*);
    va_end (args);
    return forwardFcntl (REAL (fcntl64), fd, command, argument);
}

//==============================================================================
// Sizing. pshm_truncate allows one ftruncate in an object's life: it fails with
// EINVAL while the object is PSHM_ALLOCATING or PSHM_ALLOCATED, whatever the
// length. Linux keeps no such state, so "allocated" is approximated by a
// non-zero size, which other processes see as well. Two approximations follow:
// a first ftruncate to 0 leaves the object sizable here (xnu marks it
// allocated with length 0), and two processes sizing a new object at the same
// moment can both succeed. Within this process the lock stands in for
// PSHM_ALLOCATING.

static pthread_mutex_t sizingLock = PTHREAD_MUTEX_INITIALIZER;

// A child forked while another thread sizes an object must not inherit the
// lock held by a thread it does not have.
static void lockForFork (void) { pthread_mutex_lock (&sizingLock); }
static void unlockAfterFork (void) { pthread_mutex_unlock (&sizingLock); }

static int truncateSharedMemory (int fd, off64_t length)
{
    // ftruncate (vfs_syscalls.c) refuses a negative length before anything else.
    if (length < 0)
        return failWith (EINVAL);

    pthread_mutex_lock (&sizingLock);

    struct stat st;
    int error = 0;

    if (REAL (fstat) (fd, &st) != 0)
        error = errno;
    else if (st.st_size != 0)
        error = EINVAL;
    else if ((uint64_t) length > (uint64_t) INT64_MAX - (uint64_t) (pageSize() - 1))
        error = ENOMEM; // no memory entry that large can be made
    else
    {
        // pshm_truncate rounds the length up to the page size of the process's
        // map (vm_map_round_page; round_page_64 in older xnu), and fstat then
        // reports the rounded length.
        const off64_t rounded = (off64_t) roundToPage ((uint64_t) length);

        // pshm_truncate makes the memory entries for the whole length at once
        // (mach_make_memory_entry_64), so every page exists from here on, and
        // a shortage fails the call with ENOMEM (KERN_NO_SPACE) rather than
        // killing a later access with SIGBUS as tmpfs's sparse pages would.
        if (rounded != 0)
        {
            if (REAL (ftruncate64) (fd, rounded) != 0)
                error = errno;
            else if (posix_fallocate64 (fd, 0, rounded) != 0)
            {
                REAL (ftruncate64) (fd, 0);
                error = ENOMEM;
            }
        }
    }

    pthread_mutex_unlock (&sizingLock);
    return error == 0 ? 0 : failWith (error);
}

LAYER_API int ftruncate (int fd, off_t length)
{
    if (isSharedMemoryFd (fd))
        return truncateSharedMemory (fd, length);
    return REAL (ftruncate) (fd, length);
}

LAYER_API int ftruncate64 (int fd, off64_t length)
{
    if (isSharedMemoryFd (fd))
        return truncateSharedMemory (fd, length);
    return REAL (ftruncate64) (fd, length);
}

//==============================================================================
// pshm_stat clears the whole stat and fills in the four fields the object
// keeps. Its mode is pshm_mode, the permission bits given at creation, without
// S_IFREG or any other file type; device, inode and link count stay 0.

#define DEFINE_MAC_STAT(functionName, StatType)     \
    static void functionName (StatType* st)         \
    {                                               \
        const StatType kept = *st;                  \
        memset (st, 0, sizeof *st);                 \
        st->st_mode = kept.st_mode & 07777;         \
        st->st_uid = kept.st_uid;                   \
        st->st_gid = kept.st_gid;                   \
        st->st_size = kept.st_size;                 \
    }

DEFINE_MAC_STAT (toMacStat, struct stat)
DEFINE_MAC_STAT (toMacStat64, struct stat64)

LAYER_API int fstat (int fd, struct stat* st)
{
    const int result = REAL (fstat) (fd, st);
    if (result == 0 && isSharedMemory (fd, st->st_dev, st->st_ino))
        toMacStat (st);
    return result;
}

LAYER_API int fstat64 (int fd, struct stat64* st)
{
    const int result = REAL (fstat64) (fd, st);
    if (result == 0 && isSharedMemory (fd, st->st_dev, st->st_ino))
        toMacStat64 (st);
    return result;
}

LAYER_API int __fxstat (int version, int fd, struct stat* st)
{
    const int result = REAL (__fxstat) (version, fd, st);
    if (result == 0 && isSharedMemory (fd, st->st_dev, st->st_ino))
        toMacStat (st);
    return result;
}

LAYER_API int __fxstat64 (int version, int fd, struct stat64* st)
{
    const int result = REAL (__fxstat64) (version, fd, st);
    if (result == 0 && isSharedMemory (fd, st->st_dev, st->st_ino))
        toMacStat64 (st);
    return result;
}

//==============================================================================
// Reading and writing. A descriptor not open for the direction fails first with
// EBADF (preparefileread; write_nocancel and pwrite_nocancel). After that, the
// shared-memory fileops have fo_no_read and fo_no_write, which give ENXIO, and
// positioned I/O is refused with ESPIPE for anything but a vnode
// (preparefileread, pwrite_nocancel in sys_generic.c).

static ssize_t refuseRead (int fd, int error)
{
    return failWith (canRead (fd) ? error : EBADF);
}

static ssize_t refuseWrite (int fd, int error)
{
    return failWith (canWrite (fd) ? error : EBADF);
}

LAYER_API ssize_t read (int fd, void* buf, size_t n)
{
    if (isSharedMemoryFd (fd))
        return refuseRead (fd, ENXIO);
    return REAL (read) (fd, buf, n);
}

LAYER_API ssize_t __read_chk (int fd, void* buf, size_t n, size_t bufferSize)
{
    // An overflowing call still goes to glibc, which aborts it.
    if (n <= bufferSize && isSharedMemoryFd (fd))
        return refuseRead (fd, ENXIO);
    return REAL (__read_chk) (fd, buf, n, bufferSize);
}

LAYER_API ssize_t pread (int fd, void* buf, size_t n, off_t offset)
{
    if (isSharedMemoryFd (fd))
        return refuseRead (fd, ESPIPE);
    return REAL (pread) (fd, buf, n, offset);
}

LAYER_API ssize_t pread64 (int fd, void* buf, size_t n, off64_t offset)
{
    if (isSharedMemoryFd (fd))
        return refuseRead (fd, ESPIPE);
    return REAL (pread64) (fd, buf, n, offset);
}

LAYER_API ssize_t __pread_chk (int fd, void* buf, size_t n, off_t offset, size_t bufferSize)
{
    if (n <= bufferSize && isSharedMemoryFd (fd))
        return refuseRead (fd, ESPIPE);
    return REAL (__pread_chk) (fd, buf, n, offset, bufferSize);
}

LAYER_API ssize_t __pread64_chk (int fd, void* buf, size_t n, off64_t offset, size_t bufferSize)
{
    if (n <= bufferSize && isSharedMemoryFd (fd))
        return refuseRead (fd, ESPIPE);
    return REAL (__pread64_chk) (fd, buf, n, offset, bufferSize);
}

LAYER_API ssize_t write (int fd, const void* buf, size_t n)
{
    if (isSharedMemoryFd (fd))
        return refuseWrite (fd, ENXIO);
    return REAL (write) (fd, buf, n);
}

LAYER_API ssize_t pwrite (int fd, const void* buf, size_t n, off_t offset)
{
    if (isSharedMemoryFd (fd))
        return refuseWrite (fd, ESPIPE);
    return REAL (pwrite) (fd, buf, n, offset);
}

LAYER_API ssize_t pwrite64 (int fd, const void* buf, size_t n, off64_t offset)
{
    if (isSharedMemoryFd (fd))
        return refuseWrite (fd, ESPIPE);
    return REAL (pwrite64) (fd, buf, n, offset);
}

//==============================================================================
// fchmod goes through fchmod1 and file_vnode, which refuses anything that is
// not a vnode with EINVAL: a shared-memory object's mode is fixed for life.

LAYER_API int fchmod (int fd, mode_t mode)
{
    if (isSharedMemoryFd (fd))
        return failWith (EINVAL);
    return REAL (fchmod) (fd, mode);
}

//==============================================================================
// Mapping, as pshm_mmap checks it: only MAP_SHARED, only once the object is
// sized, and never past its length rounded to the page. mmap hands it an
// offset truncated to the page and a length grown by the difference and
// rounded up, so the check works on whole pages. Protection and the rest stay
// with Linux.

static int mmapError (const struct stat* st, size_t length, int flags, off64_t offset)
{
    if ((flags & MAP_SHARED) == 0)
        return EINVAL;
    if (st->st_size == 0)
        return EINVAL;

    const uint64_t pageMask = (uint64_t) pageSize() - 1;
    const uint64_t within = (uint64_t) offset & pageMask;
    const uint64_t start = (uint64_t) offset - within;
    // pshm_mmap compares the mapping, rounded to this process's pages, with the
    // length the object was given when it was sized, as it stands: an object
    // sized by a process with smaller pages is not rounded up again here.
    const uint64_t objectSize = (uint64_t) st->st_size;

    uint64_t span;
    if (__builtin_add_overflow ((uint64_t) length, within, &span) || span > UINT64_MAX - pageMask)
        return EINVAL;
    span = roundToPage (span);

    uint64_t end;
    if (span > objectSize || __builtin_add_overflow (start, span, &end) || end > objectSize)
        return EINVAL;
    return 0;
}

static int mmapRefusal (size_t length, int flags, int fd, off64_t offset)
{
    // With MAP_ANON the descriptor is not looked at; a zero length is left
    // to mmap's own checks.
    if ((flags & MAP_ANONYMOUS) != 0 || length == 0)
        return 0;

    struct stat st;
    if (! lookUp (fd, &st))
        return 0;
    return mmapError (&st, length, flags, offset);
}

LAYER_API void* mmap (void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    const int error = mmapRefusal (length, flags, fd, offset);
    if (error != 0)
    {
        errno = error;
        return MAP_FAILED;
    }
    return REAL (mmap) (address, length, protection, flags, fd, offset);
}

LAYER_API void* mmap64 (void* address, size_t length, int protection, int flags, int fd, off64_t offset)
{
    const int error = mmapRefusal (length, flags, fd, offset);
    if (error != 0)
    {
        errno = error;
        return MAP_FAILED;
    }
    return REAL (mmap64) (address, length, protection, flags, fd, offset);
}
