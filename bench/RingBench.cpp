// The transport against its floor and its peers: push then pull of one block
// through a StreamRing (with a producer cursor, as the plug-in pushes), the bare
// memcpy of the same bytes, JACK's ringbuffer and boost's spsc_queue, on one
// thread and with producer and consumer on two cores.

#include "BenchSupport.h"

#include "ipc/TrymIPC.h"

#include <boost/lockfree/spsc_queue.hpp>
#if defined(HALVO_BENCH_JACK)
 #include <jack/ringbuffer.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace
{
struct FreeDeleter { void operator() (void* p) const { std::free (p); } };

// Page-aligned and zeroed, as a ring inside a mapped channel is.
std::unique_ptr<TrymIPC::StreamRing, FreeDeleter> makeRing()
{
    void* p = std::aligned_alloc (4096, sizeof (TrymIPC::StreamRing) + 4096 - sizeof (TrymIPC::StreamRing) % 4096);
    std::memset (p, 0, sizeof (TrymIPC::StreamRing));
    return std::unique_ptr<TrymIPC::StreamRing, FreeDeleter> (static_cast<TrymIPC::StreamRing*> (p));
}

std::vector<float> source (int n)
{
    std::vector<float> v ((size_t) n);
    for (int i = 0; i < n; ++i) v[(size_t) i] = (float) i * 0.001f;
    return v;
}

// Bytes a mono block moves through the transport, the figure GB/s refers to.
void setBytes (benchmark::State& state, int n)
{
    state.SetBytesProcessed ((int64_t) state.iterations() * n * (int64_t) sizeof (float));
}

//==============================================================================
// One thread: push n, pull n.
void BM_Ring_StreamRing (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto ring = makeRing();
    auto src = source (n);
    std::vector<float> dst ((size_t) n);
    TrymIPC::PushCursor cursor;
    for (auto _ : state)
    {
        TrymIPC::ringPush (*ring, cursor, src.data(), n);
        benchmark::DoNotOptimize (TrymIPC::ringPull (*ring, dst.data(), n));
        benchmark::ClobberMemory();
    }
    setBytes (state, n);
}

// The floor: the same three block copies the ring must make (the block into two
// planes, one plane back out), at the same wrapping positions, with no indexes.
void BM_Ring_MemcpyFloor (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto ring = makeRing();
    auto src = source (n);
    std::vector<float> dst ((size_t) n);
    uint32_t pos = 0;
    for (auto _ : state)
    {
        std::memcpy (ring->planes[0] + pos, src.data(), (size_t) n * sizeof (float));
        std::memcpy (ring->planes[1] + pos, src.data(), (size_t) n * sizeof (float));
        std::memcpy (dst.data(), ring->planes[0] + pos, (size_t) n * sizeof (float));
        benchmark::ClobberMemory();
        pos = (pos + (uint32_t) n) & TrymIPC::RING_MASK;
        if (pos + (uint32_t) n > TrymIPC::RING_CAPACITY) pos = 0;
    }
    setBytes (state, n);
}

#if defined(HALVO_BENCH_JACK)
void BM_Ring_JackRingbuffer (benchmark::State& state)
{
    const int n = (int) state.range (0);
    jack_ringbuffer_t* rb = jack_ringbuffer_create (TrymIPC::RING_CAPACITY * sizeof (float));
    auto src = source (n);
    std::vector<float> dst ((size_t) n);
    const size_t bytes = (size_t) n * sizeof (float);
    for (auto _ : state)
    {
        if (jack_ringbuffer_write_space (rb) >= bytes)
            jack_ringbuffer_write (rb, reinterpret_cast<const char*> (src.data()), bytes);
        if (jack_ringbuffer_read_space (rb) >= bytes)
            jack_ringbuffer_read (rb, reinterpret_cast<char*> (dst.data()), bytes);
        benchmark::ClobberMemory();
    }
    jack_ringbuffer_free (rb);
    setBytes (state, n);
}
#endif

using SpscQueue = boost::lockfree::spsc_queue<float, boost::lockfree::capacity<TrymIPC::RING_CAPACITY>>;

void BM_Ring_BoostSpscQueue (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto q = std::make_unique<SpscQueue>();
    auto src = source (n);
    std::vector<float> dst ((size_t) n);
    for (auto _ : state)
    {
        if (q->write_available() >= (size_t) n)
            q->push (src.data(), (size_t) n);
        if (q->read_available() >= (size_t) n)
            q->pop (dst.data(), (size_t) n);
        benchmark::ClobberMemory();
    }
    setBytes (state, n);
}

//==============================================================================
// Producer here, consumer on the other core, both whole blocks. The time is per
// block delivered; each iteration moves enough blocks to amortise the start.
// The harness's own shared words sit on lines of their own, so that the
// consumer's progress reports never share a cache line with the producer's data.
struct alignas (64) SharedWord { std::atomic<int64_t> value { 0 }; };

template <typename Push, typename Pull>
void runTwoCores (benchmark::State& state, int n, Push&& push, Pull&& pull)
{
    const int64_t blocksPerIteration = std::max<int64_t> (64, (1 << 20) / n);
    SharedWord wantedWord, stopWord, receivedWord;
    auto& wanted = wantedWord.value;
    auto& stop = stopWord.value;
    auto& received = receivedWord.value;

    std::thread consumer ([&]
    {
        halvo_bench::pinToCore (1);
        std::vector<float> dst ((size_t) n);
        int64_t got = 0;
        while (stop.load (std::memory_order_relaxed) == 0)
        {
            if (got < wanted.load (std::memory_order_acquire) && pull (dst.data()))
                received.store (++got, std::memory_order_release);
        }
    });

    halvo_bench::pinToCore (0);
    auto src = source (n);
    int64_t sent = 0;
    for (auto _ : state)
    {
        const int64_t target = sent + blocksPerIteration;
        wanted.store (target, std::memory_order_release);
        while (sent < target)
            if (push (src.data()))
                ++sent;
        while (received.load (std::memory_order_acquire) < target) {}
    }
    stop.store (1);
    consumer.join();
    state.SetItemsProcessed (state.iterations() * blocksPerIteration);
    state.SetBytesProcessed (state.iterations() * blocksPerIteration * n * (int64_t) sizeof (float));
    state.counters["ns_per_block"] = benchmark::Counter ((double) (state.iterations() * blocksPerIteration),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TwoCores_StreamRing (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto ring = makeRing();
    alignas (64) TrymIPC::PushCursor cursor;
    runTwoCores (state, n,
        [&] (const float* src)
        {
            const uint32_t before = ring->writeIndex.load (std::memory_order_relaxed);
            TrymIPC::ringPush (*ring, cursor, src, n);
            return ring->writeIndex.load (std::memory_order_relaxed) != before;
        },
        [&] (float* dst) { return TrymIPC::ringPull (*ring, dst, n); });
}

#if defined(HALVO_BENCH_JACK)
void BM_TwoCores_JackRingbuffer (benchmark::State& state)
{
    const int n = (int) state.range (0);
    jack_ringbuffer_t* rb = jack_ringbuffer_create (TrymIPC::RING_CAPACITY * sizeof (float));
    const size_t bytes = (size_t) n * sizeof (float);
    runTwoCores (state, n,
        [&] (const float* src)
        {
            if (jack_ringbuffer_write_space (rb) < bytes) return false;
            jack_ringbuffer_write (rb, reinterpret_cast<const char*> (src), bytes);
            return true;
        },
        [&] (float* dst)
        {
            if (jack_ringbuffer_read_space (rb) < bytes) return false;
            jack_ringbuffer_read (rb, reinterpret_cast<char*> (dst), bytes);
            return true;
        });
    jack_ringbuffer_free (rb);
}
#endif

void BM_TwoCores_BoostSpscQueue (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto q = std::make_unique<SpscQueue>();
    runTwoCores (state, n,
        [&] (const float* src)
        {
            if (q->write_available() < (size_t) n) return false;
            q->push (src, (size_t) n);
            return true;
        },
        [&] (float* dst)
        {
            if (q->read_available() < (size_t) n) return false;
            q->pop (dst, (size_t) n);
            return true;
        });
}

// Not a transport: the same hand-over with plane 1 left out, which the channel
// format does not allow. It shows what the second plane's stores cost when
// producer and consumer stream on two cores, the one thing the peers do not pay.
void BM_TwoCores_WithoutPlane1 (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto ring = makeRing();
    alignas (64) TrymIPC::PushCursor cursor;
    runTwoCores (state, n,
        [&] (const float* src)
        {
            const uint32_t w = ring->writeIndex.load (std::memory_order_relaxed);
            if (cursor.readIndex - w + TrymIPC::RING_CAPACITY < (uint32_t) n)
            {
                cursor.attach (*ring);
                if (cursor.readIndex - w + TrymIPC::RING_CAPACITY < (uint32_t) n)
                    return false;
            }
            const uint32_t pos = w & TrymIPC::RING_MASK;
            if (pos + (uint32_t) n > TrymIPC::RING_CAPACITY)
                return false; // block sizes here divide the ring, so this never happens
            std::memcpy (ring->planes[0] + pos, src, (size_t) n * sizeof (float));
            ring->writeIndex.store (w + (uint32_t) n, std::memory_order_release);
            return true;
        },
        [&] (float* dst) { return TrymIPC::ringPull (*ring, dst, n); });
}
} // namespace

#define HALVO_RING_SIZES ->Arg (32)->Arg (64)->Arg (256)->Arg (1024)->Arg (4096)
BENCHMARK (BM_Ring_StreamRing) HALVO_RING_SIZES;
BENCHMARK (BM_Ring_MemcpyFloor) HALVO_RING_SIZES;
#if defined(HALVO_BENCH_JACK)
BENCHMARK (BM_Ring_JackRingbuffer) HALVO_RING_SIZES;
#endif
BENCHMARK (BM_Ring_BoostSpscQueue) HALVO_RING_SIZES;
#define HALVO_TWO_CORE_SIZES ->Arg (64)->Arg (256)->Arg (512)->Arg (4096)->UseRealTime()
BENCHMARK (BM_TwoCores_StreamRing) HALVO_TWO_CORE_SIZES;
#if defined(HALVO_BENCH_JACK)
BENCHMARK (BM_TwoCores_JackRingbuffer) HALVO_TWO_CORE_SIZES;
#endif
BENCHMARK (BM_TwoCores_BoostSpscQueue) HALVO_TWO_CORE_SIZES;
BENCHMARK (BM_TwoCores_WithoutPlane1) HALVO_TWO_CORE_SIZES;
