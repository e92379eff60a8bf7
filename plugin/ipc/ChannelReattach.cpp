/*
 * Decides whether the shared-memory object now under a channel's name is still the one a
 * connection maps. checkObjectUnderName opens the name read-only and compares device and inode
 * where both are known. Otherwise it maps the named object briefly and compares its ring indexes
 * and plug-in-active word with two loads of the connection's own mapping taken around it.
 * ObjectWatch turns these single looks into a keep-or-drop decision.
 */
#include "ChannelReattach.h"
#include "MappingGuard.h"
#include "ShmRules.h"

#include <sys/mman.h>
#include <unistd.h>

namespace TrymIPC
{

RingIndexes loadIndexes (const ChannelSegment& s) noexcept
{
    RingIndexes r;
    r.sendWrite   = s.sendRing.writeIndex.load (std::memory_order_acquire);
    r.sendRead    = s.sendRing.readIndex.load (std::memory_order_acquire);
    r.returnWrite = s.returnRing.writeIndex.load (std::memory_order_acquire);
    r.returnRead  = s.returnRing.readIndex.load (std::memory_order_acquire);
    r.pluginActive = s.pluginActive.load (std::memory_order_acquire);
    return r;
}

bool showsAnotherObject (const RingIndexes& before, const RingIndexes& named, const RingIndexes& after) noexcept
{
    // Unsigned differences, so that the range holds across the wrap at 2^32.
    auto outside = [] (uint32_t b, uint32_t n, uint32_t a) { return n - b > a - b; };
    // Example across the wrap: before 0xFFFFFFF0, after 0x10, named 0x5 gives 0x15 against 0x20,
    // inside; named 0xFFFFFFE0 gives a difference near 2^32, outside.
    return outside (before.sendWrite, named.sendWrite, after.sendWrite)
        || outside (before.sendRead, named.sendRead, after.sendRead)
        || outside (before.returnWrite, named.returnWrite, after.returnWrite)
        || outside (before.returnRead, named.returnRead, after.returnRead)
        || (before.pluginActive != 0 && after.pluginActive != 0 && named.pluginActive == 0);
}

NameCheck checkObjectUnderName (int channelNumber, const ChannelSegment& mapping, const ObjectIdentity& identity) noexcept
{
    MapResult why {};
    ObjectFacts facts;
    ObjectIdentity namedIdentity;
    const int fd = openChannelObject (channelNumber, false, &why, &facts, &namedIdentity);
    // Only these three failures mean the name no longer holds a usable object; any other refusal
    // counts as current.
    if (fd < 0)
        return why == MapResult::missing || why == MapResult::notSharedMemory || why == MapResult::badChannel
                   ? NameCheck::replaced : NameCheck::current;

    if (identity.isKnown() && namedIdentity.isKnown())
    {
        ::close (fd);
        return namedIdentity == identity ? NameCheck::current : NameCheck::replaced;
    }

    if (facts.size == 0)
    {
        // Made but not yet sized: a companion in the middle of setting it up,
        // or one that leaves the sizing to the plug-in.
        ::close (fd);
        return NameCheck::looksReplaced;
    }
    if (! shm::isUsableSize (facts.size, SEGMENT_SIZE))
    {
        // Not the object we map, whatever it is; mapping the name again says why
        // it cannot be used.
        ::close (fd);
        return NameCheck::replaced;
    }

    void* p = ::mmap (nullptr, SEGMENT_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    ::close (fd);
    if (p == MAP_FAILED)
        return NameCheck::current;
    // Guarded because the named object could be shrunk while it is mapped here.
    guardMapping (p, SEGMENT_SIZE);

    // The order matters: `named` must be loaded between `before` and `after` for the range test to
    // hold.
    const RingIndexes before = loadIndexes (mapping);
    const RingIndexes named = loadIndexes (*static_cast<const ChannelSegment*> (p));
    const RingIndexes after = loadIndexes (mapping);
    unguardMapping (p);
    ::munmap (p, SEGMENT_SIZE);
    return showsAnotherObject (before, named, after) ? NameCheck::looksReplaced : NameCheck::current;
}

bool ObjectWatch::isStillCurrent (int channelNumber, const ChannelSegment& mapping, const ObjectIdentity& identity) noexcept
{
    const NameCheck check = checkObjectUnderName (channelNumber, mapping, identity);
    const bool looksReplacedBefore = looksReplacedLastTime;
    looksReplacedLastTime = check == NameCheck::looksReplaced;
    // A current look clears the suspicion; a replaced one fails at once.
    return check == NameCheck::current || (check == NameCheck::looksReplaced && ! looksReplacedBefore);
}

} // namespace TrymIPC
