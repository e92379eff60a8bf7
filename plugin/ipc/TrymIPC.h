#pragma once

// The shared-memory link between the plug-in and the companion application.
// This header is the whole binary contract: every offset below is fixed and is
// read by another program, so nothing here may move. It has no framework
// dependency, so the companion stand-in, the tests and the benchmarks use it alone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace TrymIPC
{

constexpr uint32_t SEGMENT_MAGIC   = 0x5452594D; // 'TRYM'; bytes in memory 4D 59 52 54
constexpr uint32_t SEGMENT_VERSION = 2;
constexpr uint32_t RING_CAPACITY   = 65536;       // frames per plane, a power of two
constexpr uint32_t RING_MASK       = RING_CAPACITY - 1;
constexpr int      FIRST_CHANNEL   = 1;
constexpr int      LAST_CHANNEL    = 64;
constexpr int      CHANNEL_OFF     = 65;          // the channel parameter's "no channel" value

static_assert (std::atomic<uint32_t>::is_always_lock_free, "index words must be lock-free across processes");
static_assert (std::atomic<int32_t>::is_always_lock_free, "header words must be lock-free across processes");
static_assert (sizeof (std::atomic<uint32_t>) == 4 && sizeof (float) == 4, "the layout assumes 32-bit words");

struct StreamRing
{
    std::atomic<uint32_t> writeIndex;   // written by the producer only
    uint8_t               reserved0[60];
    std::atomic<uint32_t> readIndex;    // written by the consumer only
    uint8_t               reserved1[60];
    float                 planes[2][RING_CAPACITY];
};

struct ChannelSegment
{
    std::atomic<uint32_t> magic;
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> sampleRate;   // plug-in writes at preparation; companion reads
    std::atomic<int32_t>  blockSize;    // plug-in writes at preparation; companion reads
    std::atomic<int32_t>  channel;      // plug-in writes when it initialises the segment
    std::atomic<uint32_t> pluginActive; // plug-in writes 1 per processed block, 0 before unmapping
    std::atomic<uint32_t> heartbeat;    // companion sets non-zero; plug-in exchanges with 0
    uint8_t               reserved[100];
    StreamRing            sendRing;     // plug-in produces, companion consumes
    StreamRing            returnRing;   // companion produces, plug-in consumes
};

constexpr size_t SEGMENT_SIZE = 1048960;

static_assert (offsetof (StreamRing, writeIndex) == 0);
static_assert (offsetof (StreamRing, readIndex) == 64);
static_assert (offsetof (StreamRing, planes) == 128);
static_assert (sizeof (StreamRing) == 524416);

static_assert (offsetof (ChannelSegment, magic) == 0);
static_assert (offsetof (ChannelSegment, version) == 4);
static_assert (offsetof (ChannelSegment, sampleRate) == 8);
static_assert (offsetof (ChannelSegment, blockSize) == 12);
static_assert (offsetof (ChannelSegment, channel) == 16);
static_assert (offsetof (ChannelSegment, pluginActive) == 20);
static_assert (offsetof (ChannelSegment, heartbeat) == 24);
static_assert (offsetof (ChannelSegment, reserved) == 28);
static_assert (offsetof (ChannelSegment, sendRing) == 128);
static_assert (offsetof (ChannelSegment, returnRing) == 524544);
static_assert (offsetof (ChannelSegment, sendRing) + offsetof (StreamRing, readIndex) == 192);
static_assert (offsetof (ChannelSegment, returnRing) + offsetof (StreamRing, planes) == 524672);
static_assert (sizeof (ChannelSegment) == SEGMENT_SIZE);

//==============================================================================
// Ring operations. Each side writes only its own index. The other side's index
// is loaded once, with acquire, before any sample moves (a push through a
// PushCursor may instead rely on an earlier acquire load of it); the own index is
// stored once, with release, after every sample of the operation has been copied,
// which is what makes the samples visible to the other process before the index
// that covers them. No operation allocates, locks or calls the system.

// Frames waiting. More than RING_CAPACITY is a state no push can make: see
// isLostStream.
inline uint32_t ringFill (const StreamRing& ring) noexcept
{
    return ring.writeIndex.load (std::memory_order_acquire) - ring.readIndex.load (std::memory_order_acquire);
}

// True for a count of waiting frames (writeIndex - readIndex) that the ring cannot
// hold. A push never makes one; a producer's flush that races a read does: the
// flush stores the read index it loaded before the consumer moved on, so the
// consumer's index ends up ahead of the producer's and the difference wraps to
// about 2^32. Another program writing the indexes wrongly gives the same. Either
// way nothing in the ring can be trusted: the stream is lost, and the consumer
// starts again from the producer's index (ringSkipLostStream).
constexpr bool isLostStream (uint32_t waiting) noexcept { return waiting > RING_CAPACITY; }

namespace detail
{
// The rare block that runs past the end of the planes, kept out of line so that
// the common path holds fewer values across its copies.
[[gnu::noinline, gnu::cold]] inline void writeWrapped (StreamRing& ring, uint32_t pos, const float* src, uint32_t frames) noexcept
{
    const uint32_t first = RING_CAPACITY - pos;
    const size_t firstBytes = first * sizeof (float), restBytes = (frames - first) * sizeof (float);
    std::memcpy (ring.planes[0] + pos, src, firstBytes);
    std::memcpy (ring.planes[0], src + first, restBytes);
    std::memcpy (ring.planes[1] + pos, src, firstBytes);
    std::memcpy (ring.planes[1], src + first, restBytes);
}

[[gnu::noinline, gnu::cold]] inline void readWrapped (const StreamRing& ring, uint32_t pos, float* dest, uint32_t frames) noexcept
{
    const uint32_t first = RING_CAPACITY - pos;
    std::memcpy (dest, ring.planes[0] + pos, first * sizeof (float));
    std::memcpy (dest + first, ring.planes[0], (frames - first) * sizeof (float));
}

// Copies a block that is known to fit into both planes at `w`, then publishes it.
inline void writeBlock (StreamRing& ring, uint32_t w, const float* src, uint32_t frames) noexcept
{
    const uint32_t pos = w & RING_MASK;

    // Plane by plane with memcpy: measured faster here than one pass writing both
    // planes from a single read of the source, because the C library copies with
    // wider moves than the compiler's loop.
    const uint32_t next = w + frames;
    if (pos + frames <= RING_CAPACITY) [[likely]]
    {
        std::memcpy (ring.planes[0] + pos, src, frames * sizeof (float));
        std::memcpy (ring.planes[1] + pos, src, frames * sizeof (float));
    }
    else
    {
        writeWrapped (ring, pos, src, frames);
    }

    ring.writeIndex.store (next, std::memory_order_release);
}
}

// [producer] Copies `n` frames of `sources[0]` into both planes, or nothing at all
// when fewer than `n` frames are free. The caller is not told which happened: a
// block that does not fit is dropped. `n` must lie in 0..RING_CAPACITY.
//
// In a lost stream (see isLostStream) the free count below wraps above
// RING_CAPACITY and the block is written. That is deliberate: the producer may not
// repair the consumer's index, every position is masked so no write leaves the
// planes, and the consumer's next pull either finds a consistent ring again (a
// block longer than the consumer's lead brings writeIndex past it) or skips to
// writeIndex, block included. Dropping the block instead would change nothing for
// the consumer and would cost the common path a comparison.
inline void ringPush (StreamRing& ring, const float* const* sources, int n, int /*unused*/) noexcept
{
    const uint32_t w = ring.writeIndex.load (std::memory_order_relaxed);
    const uint32_t r = ring.readIndex.load (std::memory_order_acquire);

    if (r - w + RING_CAPACITY < (uint32_t) n)
        return;

    detail::writeBlock (ring, w, sources[0], (uint32_t) n);
}

// The producer's private copy of the consumer's index, kept in the producer's own
// memory, never in the segment. Loading the shared index costs a cache-line
// transfer from the other core whenever the consumer has moved it, which is almost
// every block. The consumer only ever moves its index forward, so a copy taken
// earlier can only understate the free space: a block that fits by the copy fits
// by the real index, and the real index is loaded only when the copy says the
// block does not fit. The decision to write or drop is therefore the same as if
// the index were loaded every time.
//
// A cursor belongs to one ring: attach it again whenever its producer starts
// writing to another mapping. The copy must lie within one ring's length behind
// writeIndex; anything else (the segment was reset under us) forces a reload too.
//
// The one time a consumer moves its index back is when it skips a lost stream
// that a flush of ours made (ringSkipLostStream): it goes back to our writeIndex
// as it loaded it, by at most the frames it read while the flush was under way.
// A copy taken in between can overstate the space by that much, which matters
// only if the ring fills up before the next reload; it then costs at most those
// few frames of a stream that the flush had already broken, and no write leaves
// the planes.
struct PushCursor
{
    uint32_t readIndex = 0;

    // [producer, or before the producer starts] Takes a fresh copy.
    void attach (const StreamRing& ring) noexcept { readIndex = ring.readIndex.load (std::memory_order_acquire); }
};

// [producer] ringPush with the consumer's index taken from `cursor` when it proves
// the block fits. The same all-or-nothing result as ringPush.
inline void ringPush (StreamRing& ring, PushCursor& cursor, const float* src, int n) noexcept
{
    const uint32_t w = ring.writeIndex.load (std::memory_order_relaxed);
    const uint32_t frames = (uint32_t) n;
    const uint32_t space = cursor.readIndex - w + RING_CAPACITY;

    // One unsigned comparison for "space < frames or space > RING_CAPACITY".
    if (space - frames > RING_CAPACITY - frames) [[unlikely]]
    {
        cursor.readIndex = ring.readIndex.load (std::memory_order_acquire);
        if (cursor.readIndex - w + RING_CAPACITY < frames)
            return;
    }

    detail::writeBlock (ring, w, src, frames);
}

// [consumer] Gives up a lost stream (see isLostStream): the read index jumps to
// `writeIndex`, the producer's index as the consumer loaded it, so the ring is
// empty and consistent again and the next frames the producer writes are read
// normally. Out of line: it runs once per lost stream, never in the common path.
[[gnu::noinline, gnu::cold]] inline void ringSkipLostStream (StreamRing& ring, uint32_t writeIndex) noexcept
{
    ring.readIndex.store (writeIndex, std::memory_order_release);
}

// [consumer] Copies the oldest `n` frames of plane 0 into `dest` and returns true,
// or returns false and touches nothing when fewer than `n` frames are waiting.
// In a lost stream it returns false too, leaves `dest` alone and skips to the
// producer's index: reading on would hand out stale ring memory for as long as
// the indexes stay apart, which is for good.
// There is no consumer-side copy of writeIndex: the producer's flush moves that
// index backwards, so an old copy could cover frames that were given up.
inline bool ringPull (StreamRing& ring, float* dest, int n) noexcept
{
    const uint32_t r = ring.readIndex.load (std::memory_order_relaxed);
    const uint32_t w = ring.writeIndex.load (std::memory_order_acquire);
    const uint32_t frames = (uint32_t) n;
    const uint32_t next = r + frames;

    // One unsigned comparison for "fewer than `frames` waiting, or more than
    // RING_CAPACITY": w - next is the waiting count less `frames`.
    if (w - next > RING_CAPACITY - frames) [[unlikely]]
    {
        if (isLostStream (w - r))
            ringSkipLostStream (ring, w);
        return false;
    }

    const uint32_t pos = r & RING_MASK;
    if (pos + frames <= RING_CAPACITY) [[likely]]
        std::memcpy (dest, ring.planes[0] + pos, frames * sizeof (float));
    else
        detail::readWrapped (ring, pos, dest, frames);

    ring.readIndex.store (next, std::memory_order_release);
    return true;
}

namespace detail
{
constexpr uint32_t exponentBits = 0x7F800000u; // all set: infinity or NaN

[[gnu::noinline, gnu::cold]] inline void zeroNonFiniteFound (float* samples, uint32_t n) noexcept
{
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t bits;
        std::memcpy (&bits, samples + i, sizeof (bits));
        bits &= ((bits & exponentBits) == exponentBits) ? 0u : ~0u;
        std::memcpy (samples + i, &bits, sizeof (bits));
    }
}
}

// [consumer] Replaces every NaN and infinity among `n` samples with 0 and leaves
// every finite value, denormals included, exactly as it was. The other side of a
// ring is another program: whatever it wrote must not reach a mix bus that one
// NaN would silence for good. Works on the bits, so it needs no floating-point
// mode and the compiler can vectorise it; almost always there is nothing to
// replace, so a read-only pass finds that out before anything is written.
inline void zeroNonFinite (float* samples, uint32_t n) noexcept
{
    uint32_t found = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t bits;
        std::memcpy (&bits, samples + i, sizeof (bits));
        found |= (bits & detail::exponentBits) == detail::exponentBits ? 1u : 0u;
    }
    if (found != 0) [[unlikely]]
        detail::zeroNonFiniteFound (samples, n);
}

// [producer] Gives up every frame written but not yet read.
inline void ringFlushProducer (StreamRing& ring) noexcept
{
    ring.writeIndex.store (ring.readIndex.load (std::memory_order_acquire), std::memory_order_release);
}

// [consumer] Skips every frame waiting in the ring.
inline void ringFlushConsumer (StreamRing& ring) noexcept
{
    ring.readIndex.store (ring.writeIndex.load (std::memory_order_acquire), std::memory_order_release);
}

//==============================================================================
inline bool isSegmentValid (const ChannelSegment& s) noexcept
{
    return s.magic.load (std::memory_order_relaxed) == SEGMENT_MAGIC
        && s.version.load (std::memory_order_relaxed) == SEGMENT_VERSION;
}

// A segment of the wrong magic or version is reset completely, whatever it held:
// its rings then start empty and its header says nothing stale.
inline void initialiseSegment (ChannelSegment& s, int channelNumber) noexcept
{
    std::memset (static_cast<void*> (&s), 0, SEGMENT_SIZE);
    s.magic.store (SEGMENT_MAGIC, std::memory_order_relaxed);
    s.version.store (SEGMENT_VERSION, std::memory_order_relaxed);
    s.channel.store (channelNumber, std::memory_order_relaxed);
}

inline void validateOrInitialise (ChannelSegment& s, int channelNumber) noexcept
{
    if (! isSegmentValid (s))
        initialiseSegment (s, channelNumber);
}

} // namespace TrymIPC
