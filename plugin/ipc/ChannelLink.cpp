#include "ChannelLink.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TrymIPC
{

bool channelObjectName (int channelNumber, char (&name)[CHANNEL_NAME_CAPACITY]) noexcept
{
    name[0] = '\0';

    if (channelNumber < FIRST_CHANNEL || channelNumber > LAST_CHANNEL)
        return false;

    char base[32];
    std::snprintf (base, sizeof (base), "TrymLive_Ch%02d", channelNumber);
    std::snprintf (name, sizeof (name), "/%s", base);
    return true;
}

const char* describe (MapResult r) noexcept
{
    switch (r)
    {
        case MapResult::ok:           return "ok";
        case MapResult::badChannel:   return "channel must be 1 to 64";
        case MapResult::missing:      return "no such channel object (is the plug-in loaded on it?)";
        case MapResult::cannotOpen:   return "the channel object cannot be opened";
        case MapResult::foreignOwner: return "the channel object belongs to another user";
        case MapResult::cannotSize:   return "the channel object cannot be sized";
        case MapResult::wrongSize:    return "the channel object has the wrong size";
        case MapResult::cannotMap:    return "the channel object cannot be mapped";
        case MapResult::cannotReserve: return "no room for the channel object (is /dev/shm full?)";
        case MapResult::hardLinked:   return "the channel object has another name (a hard link), so it is not used";
        case MapResult::wrongMagic:   return "the channel object was not set up by the plug-in (wrong magic)";
        case MapResult::wrongVersion: return "the channel object is of another link version (update the plug-in or halvo-link)";
    }
    return "unknown";
}

namespace
{
    ChannelSegment* fail (MapResult* why, MapResult r, int fd = -1) noexcept
    {
        if (fd >= 0)
            ::close (fd);
        if (why != nullptr)
            *why = r;
        return nullptr;
    }

    bool hasSegmentSize (int fd) noexcept
    {
        struct stat st {};
        return ::fstat (fd, &st) == 0 && st.st_size == (off_t) SEGMENT_SIZE;
    }

    // On Linux the object is a file in /dev/shm, which can be hard-linked to any
    // other file of the user there. macOS keeps shared memory objects outside any
    // file system (and its fstat leaves st_nlink at 0), so none can have one.
    bool hasOtherNames ([[maybe_unused]] const struct stat& st) noexcept
    {
#if defined(__linux__)
        return st.st_nlink != 1;
#else
        return false;
#endif
    }

    ChannelSegment* mapAndClose (int fd, bool writable) noexcept
    {
        const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
        void* p = ::mmap (nullptr, SEGMENT_SIZE, prot, MAP_SHARED, fd, 0);
        // A live mapping does not need its descriptor.
        ::close (fd);
        return p == MAP_FAILED ? nullptr : static_cast<ChannelSegment*> (p);
    }
}

ChannelSegment* openChannelForPlugin (int channelNumber, MapResult* why, ObjectIdentity* identity) noexcept
{
    char name[CHANNEL_NAME_CAPACITY];
    if (! channelObjectName (channelNumber, name))
        return fail (why, MapResult::badChannel);

    // Creating exclusively tells us whether we made the object.
    int fd = ::shm_open (name, O_RDWR | O_CREAT | O_EXCL, 0600);
    const bool created = fd >= 0;
    if (! created)
    {
        if (errno != EEXIST)
            return fail (why, MapResult::cannotOpen);

        fd = ::shm_open (name, O_RDWR, 0600);
        if (fd < 0)
            return fail (why, MapResult::cannotOpen);
    }

    // An object we made but could not make usable is removed again: left behind,
    // a companion would map it, and one left sparse would give it the bus error
    // this function exists to avoid.
    auto refuse = [&] (MapResult r)
    {
        if (created)
            ::shm_unlink (name);
        return fail (why, r, fd);
    };

    struct stat st {};
    if (::fstat (fd, &st) != 0)
        return refuse (MapResult::cannotOpen);

    // Another user's object could be read or rewritten behind our back. One with
    // a second name is some other file as well, and resetting it below would
    // overwrite that file.
    if (identity != nullptr)
        *identity = { (uint64_t) st.st_dev, (uint64_t) st.st_ino };

    if (st.st_uid != ::geteuid())
        return refuse (MapResult::foreignOwner);
    if (hasOtherNames (st))
        return refuse (MapResult::hardLinked);

    // The channel carries a user's audio, so the object is private to that user,
    // whatever mode an older object was left with; shm_open's own mode is also
    // filtered by the process umask.
    ::fchmod (fd, 0600);

    // macOS refuses to resize a shared memory object once it has a size, so the
    // size is set only where it differs (on Linux the outcome is the same).
    if (st.st_size != (off_t) SEGMENT_SIZE && ::ftruncate (fd, (off_t) SEGMENT_SIZE) != 0)
        return refuse (MapResult::cannotSize);

    // Mapping more than the object holds would turn every access past its end
    // into a bus error on the audio thread.
    if (! hasSegmentSize (fd))
        return refuse (MapResult::wrongSize);

#if defined(__linux__)
    // Sizing only sets the length: tmpfs finds memory for a page when it is first
    // written, and with /dev/shm full that write raises SIGBUS, which would kill
    // the host (validation below writes at once, the audio thread later). Setting
    // the memory aside now turns that into an error here. An existing object can
    // be sparse as well, so this runs on every open; for pages already there it
    // does nothing. macOS has no equivalent for shared memory objects.
    int reserved;
    do
        reserved = ::posix_fallocate (fd, 0, (off_t) SEGMENT_SIZE);
    while (reserved == EINTR);
    if (reserved != 0)
        return refuse (MapResult::cannotReserve);
#endif

    auto* segment = mapAndClose (fd, true);
    fd = -1;
    if (segment == nullptr)
        return refuse (MapResult::cannotMap);

    validateOrInitialise (*segment, channelNumber);

    if (why != nullptr)
        *why = MapResult::ok;
    return segment;
}

ChannelSegment* openExistingChannel (int channelNumber, bool writable, MapResult* why) noexcept
{
    char name[CHANNEL_NAME_CAPACITY];
    if (! channelObjectName (channelNumber, name))
        return fail (why, MapResult::badChannel);

    const int fd = ::shm_open (name, writable ? O_RDWR : O_RDONLY, 0);
    if (fd < 0)
        return fail (why, errno == ENOENT ? MapResult::missing : MapResult::cannotOpen);

    struct stat st {};
    if (::fstat (fd, &st) != 0)
        return fail (why, MapResult::cannotOpen, fd);

    if (writable)
    {
        // A companion writes into the rings and the header, so it takes part only
        // in this user's channels (by owner, not by permission: root can open
        // everything), never in an object that is also some other file.
        if (st.st_uid != ::geteuid())
            return fail (why, MapResult::foreignOwner, fd);
        if (hasOtherNames (st))
            return fail (why, MapResult::hardLinked, fd);
    }

    if (st.st_size != (off_t) SEGMENT_SIZE)
        return fail (why, MapResult::wrongSize, fd);

    if (writable)
    {
        // Only the plug-in creates and initialises channels: anything without its
        // magic and version is not a channel this side may write to. The header
        // is read through the descriptor, which cannot fault the way a first
        // touch of a sparse mapping can.
        uint32_t header[2] {};
        if (::pread (fd, header, sizeof (header), 0) != (ssize_t) sizeof (header) || header[0] != SEGMENT_MAGIC)
            return fail (why, MapResult::wrongMagic, fd);
        if (header[1] != SEGMENT_VERSION)
            return fail (why, MapResult::wrongVersion, fd);
    }

    auto* segment = mapAndClose (fd, writable);
    if (segment == nullptr)
        return fail (why, MapResult::cannotMap);

    if (why != nullptr)
        *why = MapResult::ok;
    return segment;
}

bool isCurrentObject (int channelNumber, const ObjectIdentity& identity) noexcept
{
    char name[CHANNEL_NAME_CAPACITY];
    if (! channelObjectName (channelNumber, name))
        return false;

    const int fd = ::shm_open (name, O_RDONLY, 0);
    if (fd < 0)
        return errno != ENOENT;

    struct stat st {};
    const bool same = ::fstat (fd, &st) != 0 || ObjectIdentity { (uint64_t) st.st_dev, (uint64_t) st.st_ino } == identity;
    ::close (fd);
    return same;
}

void unmapChannel (const ChannelSegment* segment) noexcept
{
    if (segment != nullptr)
        ::munmap (const_cast<ChannelSegment*> (segment), SEGMENT_SIZE);
}

} // namespace TrymIPC
