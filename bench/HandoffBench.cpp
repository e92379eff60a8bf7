// Round trip of one block between two processes pinned to different cores: the
// plug-in side pushes into a channel's send ring, the companion side pulls it and
// pushes it into the return ring, the plug-in side pulls it back; both sides push
// with a producer cursor, as the plug-in does. The floor is
// the same ping-pong done with one shared atomic word: the cost of moving a cache
// line to the other core and back, which no transport can avoid.

#include "BenchSupport.h"
#include "Handoff.h"

#include "ipc/ChannelLink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace halvo_bench
{
namespace
{
using Clock = std::chrono::steady_clock;

HandoffFigures summarise (std::vector<double>& ns)
{
    std::sort (ns.begin(), ns.end());
    return { ns[ns.size() / 2], ns[ns.size() * 99 / 100] };
}

constexpr int roundTrips = 200000;
constexpr int warmUp = 10000;

template <typename ChildFn>
pid_t spawnPinned (ChildFn&& child)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        pinToCore (1);
        child();
        ::_exit (0);
    }
    return pid;
}
}

HandoffFigures measureAtomicPingPong()
{
    auto* word = static_cast<std::atomic<uint32_t>*> (::mmap (nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (word) std::atomic<uint32_t> (0);
    const int total = roundTrips + warmUp;

    const pid_t pid = spawnPinned ([&]
    {
        for (uint32_t i = 0; i < (uint32_t) total; ++i)
        {
            while (word->load (std::memory_order_acquire) != 2 * i + 1) {}
            word->store (2 * i + 2, std::memory_order_release);
        }
    });

    pinToCore (0);
    std::vector<double> ns;
    ns.reserve (roundTrips);
    for (uint32_t i = 0; i < (uint32_t) total; ++i)
    {
        const auto t0 = Clock::now();
        word->store (2 * i + 1, std::memory_order_release);
        while (word->load (std::memory_order_acquire) != 2 * i + 2) {}
        if ((int) i >= warmUp)
            ns.push_back ((double) std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - t0).count());
    }
    ::waitpid (pid, nullptr, 0);
    ::munmap (word, 4096);
    return summarise (ns);
}

namespace
{
// With `samples` false only the indexes move: the hand-over's own cost, which no
// copy of the samples can make cheaper.
void send (TrymIPC::StreamRing& ring, TrymIPC::PushCursor& cursor, const float* src, int frames, bool samples)
{
    if (samples)
        return TrymIPC::ringPush (ring, cursor, src, frames);
    const uint32_t w = ring.writeIndex.load (std::memory_order_relaxed);
    ring.writeIndex.store (w + (uint32_t) frames, std::memory_order_release);
}

bool receive (TrymIPC::StreamRing& ring, float* dest, int frames, bool samples)
{
    if (samples)
        return TrymIPC::ringPull (ring, dest, frames);
    const uint32_t r = ring.readIndex.load (std::memory_order_relaxed);
    if (ring.writeIndex.load (std::memory_order_acquire) - r < (uint32_t) frames)
        return false;
    ring.readIndex.store (r + (uint32_t) frames, std::memory_order_release);
    return true;
}
}

HandoffFigures measureChannelRoundTrip (int frames, bool samples)
{
    constexpr int channel = 64;
    auto* plugin = TrymIPC::openChannelForPlugin (channel);
    TrymIPC::ringFlushProducer (plugin->sendRing);
    TrymIPC::ringFlushConsumer (plugin->returnRing);
    const int total = roundTrips + warmUp;

    const pid_t pid = spawnPinned ([&]
    {
        auto* companion = TrymIPC::openExistingChannel (channel, true);
        std::vector<float> block ((size_t) frames);
        TrymIPC::PushCursor cursor;
        cursor.attach (companion->returnRing);
        for (int i = 0; i < total; ++i)
        {
            while (! receive (companion->sendRing, block.data(), frames, samples)) {}
            send (companion->returnRing, cursor, block.data(), frames, samples);
        }
        TrymIPC::unmapChannel (companion);
    });

    pinToCore (0);
    std::vector<float> out ((size_t) frames, 0.5f), back ((size_t) frames);
    TrymIPC::PushCursor cursor;
    cursor.attach (plugin->sendRing);
    std::vector<double> ns;
    ns.reserve (roundTrips);
    for (int i = 0; i < total; ++i)
    {
        const auto t0 = Clock::now();
        send (plugin->sendRing, cursor, out.data(), frames, samples);
        while (! receive (plugin->returnRing, back.data(), frames, samples)) {}
        if (i >= warmUp)
            ns.push_back ((double) std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - t0).count());
    }
    ::waitpid (pid, nullptr, 0);
    TrymIPC::unmapChannel (plugin);
    return summarise (ns);
}
} // namespace halvo_bench
