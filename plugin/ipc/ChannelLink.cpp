#include "ChannelLink.h"
#include "MappingGuard.h"
#include "ShmRules.h"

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
        case MapResult::notSharedMemory: return "something other than a shared-memory object is under the channel's name (a FIFO or another kind of file)";
        case MapResult::foreignOwner: return "the channel object belongs to another user";
        case MapResult::cannotSize:   return "the channel object cannot be sized";
        case MapResult::wrongSize:    return "the channel object has a size that cannot hold a channel";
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
    // On Linux anyone can put a FIFO under a channel's name in /dev/shm, and
    // opening one for reading would wait for a writer for ever, holding up the
    // message thread or halvo-link. Not blocking, it opens at once and is then
    // refused by its kind. macOS's namespace holds shared-memory objects only.
    constexpr int neverBlock = shm::macRules ? 0 : O_NONBLOCK;

    ChannelSegment* fail (MapResult* why, MapResult r, int fd = -1) noexcept
    {
        if (fd >= 0)
            ::close (fd);
        if (why != nullptr)
            *why = r;
        return nullptr;
    }

    int failOpen (MapResult* why, MapResult r, int fd = -1) noexcept
    {
        fail (why, r, fd);
        return -1;
    }

    // macOS's fstat gives a shared-memory object's permission bits only, without
    // a file type, and nothing but such objects can be under its names.
    bool isSharedMemoryObject ([[maybe_unused]] const struct stat& st) noexcept
    {
        if constexpr (shm::macRules)
            return true;
        else
            return S_ISREG (st.st_mode);
    }

    // On Linux the object is a file in /dev/shm, which can be hard-linked to any
    // other file of the user there. macOS keeps shared memory objects outside any
    // file system (and its fstat leaves st_nlink at 0), so none can have one.
    bool hasOtherNames ([[maybe_unused]] const struct stat& st) noexcept
    {
        if constexpr (shm::macRules)
            return false;
        else
            return st.st_nlink != 1;
    }

    bool hasUsableSize (int fd) noexcept
    {
        struct stat st {};
        return ::fstat (fd, &st) == 0 && shm::isUsableSize ((int64_t) st.st_size, SEGMENT_SIZE);
    }

    MapResult checkHeader (uint32_t magic, uint32_t version) noexcept
    {
        if (magic != SEGMENT_MAGIC)
            return MapResult::wrongMagic;
        return version == SEGMENT_VERSION ? MapResult::ok : MapResult::wrongVersion;
    }

    ObjectFacts factsOf (const struct stat& st) noexcept
    {
        return { (uint32_t) (st.st_mode & 07777), (uint32_t) st.st_uid, (int64_t) st.st_size };
    }

    ChannelSegment* mapAndClose (int fd, bool writable) noexcept
    {
        const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
        void* p = ::mmap (nullptr, SEGMENT_SIZE, prot, MAP_SHARED, fd, 0);
        // A live mapping does not need its descriptor.
        ::close (fd);
        if (p == MAP_FAILED)
            return nullptr;
        // The peer may shrink the object under us; see MappingGuard.h.
        guardMapping (p, SEGMENT_SIZE);
        return static_cast<ChannelSegment*> (p);
    }

    int openObject (int channelNumber, bool writable, MapResult* why, struct stat& st) noexcept
    {
        char name[CHANNEL_NAME_CAPACITY];
        if (! channelObjectName (channelNumber, name))
            return failOpen (why, MapResult::badChannel);

        const int fd = ::shm_open (name, (writable ? O_RDWR : O_RDONLY) | neverBlock, 0);
        if (fd < 0)
            return failOpen (why, errno == ENOENT ? MapResult::missing : MapResult::cannotOpen);

        if (::fstat (fd, &st) != 0)
            return failOpen (why, MapResult::cannotOpen, fd);
        if (! isSharedMemoryObject (st))
            return failOpen (why, MapResult::notSharedMemory, fd);
        return fd;
    }
}

ChannelSegment* openChannelForPlugin (int channelNumber, MapResult* why, ObjectIdentity* identity) noexcept
{
    char name[CHANNEL_NAME_CAPACITY];
    if (! channelObjectName (channelNumber, name))
        return fail (why, MapResult::badChannel);

    // Creating exclusively tells us whether we made the object. Made here, it is
    // owner-only from the start.
    int fd = ::shm_open (name, O_RDWR | O_CREAT | O_EXCL | neverBlock, 0600);
    const bool created = fd >= 0;
    if (! created)
    {
        if (errno != EEXIST)
            return fail (why, MapResult::cannotOpen);

        fd = ::shm_open (name, O_RDWR | neverBlock, 0);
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

    if (identity != nullptr)
        *identity = { (uint64_t) st.st_dev, (uint64_t) st.st_ino };

    // Another user's object could be read or rewritten behind our back. One with
    // a second name is some other file as well, and resetting it below would
    // overwrite that file.
    if (! isSharedMemoryObject (st))
        return refuse (MapResult::notSharedMemory);
    if (st.st_uid != ::geteuid())
        return refuse (MapResult::foreignOwner);
    if (hasOtherNames (st))
        return refuse (MapResult::hardLinked);

    // The channel carries a user's audio, so Linux makes the object owner-only
    // whatever mode it was left with (an older object, or one that a process
    // umask stripped of the owner's own rights). macOS cannot change the mode of
    // a shared-memory object at all: one the companion made readable by others
    // stays so, is still used, and halvo-link status shows it.
    if constexpr (! shm::macRules)
        ::fchmod (fd, 0600);

    // On macOS only the first ftruncate of an object's life succeeds: the
    // companion may have sized it between our fstat and ours, and its size then
    // counts, so a failed sizing is judged by the size the object has now.
    const bool sizingFailed = shm::needsSizing ((int64_t) st.st_size, SEGMENT_SIZE)
                           && ::ftruncate (fd, (off_t) SEGMENT_SIZE) != 0;

    // Mapping more than the object holds would turn every access past its end
    // into a bus error on the audio thread.
    if (! hasUsableSize (fd))
        return refuse (sizingFailed ? MapResult::cannotSize : MapResult::wrongSize);

#if ! HALVO_MACOS_SHM_RULES
    // Sizing only sets the length: tmpfs finds memory for a page when it is first
    // written, and with /dev/shm full that write raises SIGBUS, which would kill
    // the host (validation below writes at once, the audio thread later). Setting
    // the memory aside now turns that into an error here. An existing object can
    // be sparse as well, so this runs on every open; for pages already there it
    // does nothing. macOS gives an object all its memory when it is sized.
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

int openChannelObject (int channelNumber, bool writable, MapResult* why, ObjectFacts* facts, ObjectIdentity* identity) noexcept
{
    struct stat st {};
    const int fd = openObject (channelNumber, writable, why, st);
    if (fd >= 0)
    {
        if (facts != nullptr)
            *facts = factsOf (st);
        if (identity != nullptr)
            *identity = { (uint64_t) st.st_dev, (uint64_t) st.st_ino };
    }
    return fd;
}

ChannelSegment* openExistingChannel (int channelNumber, bool writable, MapResult* why, ObjectFacts* facts) noexcept
{
    struct stat st {};
    const int fd = openObject (channelNumber, writable, why, st);
    if (fd < 0)
        return nullptr;
    if (facts != nullptr)
        *facts = factsOf (st);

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

    if (! shm::isUsableSize ((int64_t) st.st_size, SEGMENT_SIZE))
        return fail (why, MapResult::wrongSize, fd);

    // Only the plug-in creates and initialises channels: anything without its
    // magic and version is not a channel this side may write to. On Linux the
    // header is read through the descriptor, which cannot fault the way a first
    // touch of a sparse mapping can; macOS has no sparse objects, and refuses
    // pread on shared memory, so there it is read through the mapping.
    if (writable && ! shm::macRules)
    {
        uint32_t header[2] {};
        if (::pread (fd, header, sizeof (header), 0) != (ssize_t) sizeof (header))
            return fail (why, MapResult::wrongMagic, fd);
        if (const auto r = checkHeader (header[0], header[1]); r != MapResult::ok)
            return fail (why, r, fd);
    }

    auto* segment = mapAndClose (fd, writable);
    if (segment == nullptr)
        return fail (why, MapResult::cannotMap);

    if (writable && shm::macRules)
    {
        const auto r = checkHeader (segment->magic.load (std::memory_order_relaxed),
                                    segment->version.load (std::memory_order_relaxed));
        if (r != MapResult::ok)
        {
            unmapChannel (segment);
            return fail (why, r);
        }
    }

    if (why != nullptr)
        *why = MapResult::ok;
    return segment;
}

void unmapChannel (const ChannelSegment* segment) noexcept
{
    if (segment == nullptr)
        return;
    unguardMapping (segment);
    ::munmap (const_cast<ChannelSegment*> (segment), SEGMENT_SIZE);
}

} // namespace TrymIPC
