// A fixed push-then-pull workload for counting instructions with callgrind,
// which counts the same on a busy machine as on an idle one. Usage:
//   ring_workload ring|cursor|jack|spsc FRAMES BLOCKS
// "ring" is the plain push, "cursor" the push with a producer cursor, which the
// plug-in uses. A build without JACK (macOS) has no "jack".
// Only runWorkload is meant to be collected (--toggle-collect=runWorkload*).

#include "ipc/TrymIPC.h"

#include <boost/lockfree/spsc_queue.hpp>
#if defined(HALVO_BENCH_JACK)
 #include <jack/ringbuffer.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
using SpscQueue = boost::lockfree::spsc_queue<float, boost::lockfree::capacity<TrymIPC::RING_CAPACITY>>;

struct Rings
{
    TrymIPC::StreamRing* ring = static_cast<TrymIPC::StreamRing*> (std::calloc (1, sizeof (TrymIPC::StreamRing)));
#if defined(HALVO_BENCH_JACK)
    jack_ringbuffer_t* jack = jack_ringbuffer_create (TrymIPC::RING_CAPACITY * sizeof (float));
#endif
    std::unique_ptr<SpscQueue> spsc = std::make_unique<SpscQueue>();
};

enum class Kind { ring, cursor, jack, spsc };

// Every kind runs in the same loop; its own cost (a counter and a compiler
// barrier that keeps the copies from being elided) is part of every count.
template <Kind kind>
__attribute__ ((noinline)) void runWorkload (Rings& rings, int n, int blocks, const float* src, float* dst)
{
    const float* s[1] = { src };
    TrymIPC::PushCursor cursor;
    TrymIPC::StreamRing& ring = *rings.ring;
#if defined(HALVO_BENCH_JACK)
    jack_ringbuffer_t* const jack = rings.jack;
    const size_t bytes = (size_t) n * sizeof (float);
#endif
    SpscQueue& spsc = *rings.spsc;
    for (int b = 0; b < blocks; ++b)
    {
        if constexpr (kind == Kind::ring)
        {
            TrymIPC::ringPush (ring, s, n, 0);
            TrymIPC::ringPull (ring, dst, n);
        }
        else if constexpr (kind == Kind::cursor)
        {
            TrymIPC::ringPush (ring, cursor, src, n);
            TrymIPC::ringPull (ring, dst, n);
        }
#if defined(HALVO_BENCH_JACK)
        else if constexpr (kind == Kind::jack)
        {
            if (jack_ringbuffer_write_space (jack) >= bytes)
                jack_ringbuffer_write (jack, reinterpret_cast<const char*> (src), bytes);
            if (jack_ringbuffer_read_space (jack) >= bytes)
                jack_ringbuffer_read (jack, reinterpret_cast<char*> (dst), bytes);
        }
#endif
        else
        {
            if (spsc.write_available() >= (size_t) n)
                spsc.push (src, (size_t) n);
            if (spsc.read_available() >= (size_t) n)
                spsc.pop (dst, (size_t) n);
        }
        asm volatile ("" : : "r" (dst) : "memory");
    }
}
}

int main (int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf (stderr, "usage: ring_workload ring|cursor|jack|spsc FRAMES BLOCKS\n");
        return 2;
    }
    const std::string kind = argv[1];
    const int n = std::atoi (argv[2]), blocks = std::atoi (argv[3]);
    Rings rings;
    std::vector<float> src ((size_t) n, 0.5f), dst ((size_t) n);
    if (kind == "ring")        runWorkload<Kind::ring> (rings, n, blocks, src.data(), dst.data());
    else if (kind == "cursor") runWorkload<Kind::cursor> (rings, n, blocks, src.data(), dst.data());
#if defined(HALVO_BENCH_JACK)
    else if (kind == "jack")   runWorkload<Kind::jack> (rings, n, blocks, src.data(), dst.data());
#else
    // Counted as spsc, it would be printed under jack's name.
    else if (kind == "jack")
    {
        std::fprintf (stderr, "ring_workload: built without JACK\n");
        return 2;
    }
#endif
    else                       runWorkload<Kind::spsc> (rings, n, blocks, src.data(), dst.data());
    std::printf ("%g\n", (double) dst[0]);
    return 0;
}
