// halvo-link: a stand-in for the companion application, speaking the channel
// link from the other side. `status` shows what every channel object holds;
// `loopback` sends each channel's audio straight back, delayed by exactly the
// 1,024 samples the plug-in reports, for checking a setup without TRYM LIVE.

#include "ipc/ChannelLink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace TrymIPC;

namespace
{
constexpr uint32_t loopLatency = 1024;

std::atomic<bool> stopRequested { false };
void requestStop (int) { stopRequested.store (true); }

int usage (const char* why = nullptr)
{
    if (why != nullptr)
        std::fprintf (stderr, "error: %s\n", why);
    std::fprintf (stderr,
        "usage: halvo-link status\n"
        "       halvo-link loopback [--gain G] [--seconds S] FROM[:TO] ...\n"
        "\n"
        "  status     one line per existing channel object /TrymLive_Ch01 .. /TrymLive_Ch64\n"
        "  loopback   plays the companion: consumes the send ring of channel FROM and\n"
        "             produces into the return ring of channel TO (FROM when omitted),\n"
        "             scaled by G, delayed by 1024 samples; keeps the heartbeat alive.\n"
        "             Runs until interrupted, or for S seconds.\n");
    return 2;
}

bool parseChannel (const std::string& text, int& channel)
{
    char* end = nullptr;
    const long v = std::strtol (text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < FIRST_CHANNEL || v > LAST_CHANNEL)
        return false;
    channel = (int) v;
    return true;
}

int status()
{
    int found = 0;
    for (int ch = FIRST_CHANNEL; ch <= LAST_CHANNEL; ++ch)
    {
        MapResult why {};
        const ChannelSegment* s = openExistingChannel (ch, false, &why);
        if (s == nullptr)
        {
            if (why != MapResult::missing)
                std::printf ("ch %02d  unusable: %s\n", ch, describe (why));
            found += why != MapResult::missing;
            continue;
        }
        ++found;
        std::printf ("ch %02d  %-7s  rate %6u  block %5d  active %u  heartbeat %u  send waiting %6u  return waiting %6u\n",
                     ch, isSegmentValid (*s) ? "valid" : "invalid",
                     s->sampleRate.load(), s->blockSize.load(), s->pluginActive.load(), s->heartbeat.load(),
                     ringFill (s->sendRing), ringFill (s->returnRing));
        unmapChannel (s);
    }
    if (found == 0)
        std::printf ("no channel objects: load the plug-in first\n");
    return 0;
}

struct Route
{
    int from = 0, to = 0;
    ChannelSegment* source = nullptr;
    ChannelSegment* dest = nullptr;
};

// [loopback thread] Moves whatever the plug-in has sent. The frames in flight
// (sent but not consumed, plus returned but not pulled) must stay at 1,024 for
// the output to be the input delayed by exactly that much: the plug-in pushes a
// block and then pulls one of the same length. A preparation flushes both rings
// and so drops the count, which is why it is topped up with silence here. The
// return's read index is loaded before the send's write index, so a block the
// plug-in is in the middle of can only make the count look larger, never smaller.
void serviceRoute (Route& r, float gain, std::vector<float>& buffer)
{
    StreamRing& send = r.source->sendRing;
    StreamRing& ret = r.dest->returnRing;

    const uint32_t retRead = ret.readIndex.load (std::memory_order_acquire);
    const uint32_t sendWrite = send.writeIndex.load (std::memory_order_acquire);
    const uint32_t inFlight = (sendWrite - send.readIndex.load (std::memory_order_relaxed))
                            + (ret.writeIndex.load (std::memory_order_relaxed) - retRead);

    if (inFlight < loopLatency)
    {
        const uint32_t missing = std::min<uint32_t> (loopLatency - inFlight, (uint32_t) buffer.size());
        std::fill (buffer.begin(), buffer.begin() + missing, 0.0f);
        const float* s[1] = { buffer.data() };
        ringPush (ret, s, (int) missing, 0);
    }

    for (;;)
    {
        const uint32_t waiting = ringFill (send);
        const uint32_t space = RING_CAPACITY - ringFill (ret);
        const uint32_t n = std::min ({ waiting, space, (uint32_t) buffer.size() });
        if (n == 0 || ! ringPull (send, buffer.data(), (int) n))
            return;
        if (gain != 1.0f)
            for (uint32_t i = 0; i < n; ++i)
                buffer[i] *= gain;
        const float* s[1] = { buffer.data() };
        ringPush (ret, s, (int) n, 0);
    }
}

int loopback (int argc, char** argv)
{
    float gain = 1.0f;
    double seconds = 0.0;
    std::vector<Route> routes;

    for (int i = 0; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if ((arg == "--gain" || arg == "--seconds") && i + 1 < argc)
        {
            char* end = nullptr;
            const double v = std::strtod (argv[++i], &end);
            if (*end != '\0' || ! (v >= 0.0) || v > 1.0e6)
                return usage (("bad value for " + arg + ": " + argv[i]).c_str());
            (arg == "--gain" ? (void) (gain = (float) v) : (void) (seconds = v));
            continue;
        }
        const auto colon = arg.find (':');
        Route r;
        if (! parseChannel (arg.substr (0, colon), r.from)
            || ! parseChannel (colon == std::string::npos ? arg : arg.substr (colon + 1), r.to))
            return usage (("not a channel (1 to 64) or route: " + arg).c_str());
        for (const auto& other : routes)
            if (other.to == r.to)
                return usage (("two routes return into channel " + std::to_string (r.to)).c_str());
        routes.push_back (r);
    }
    if (routes.empty())
        return usage ("loopback needs at least one channel");

    auto unmapAll = [&]
    {
        for (auto& r : routes)
        {
            unmapChannel (r.source);
            unmapChannel (r.dest);
        }
    };

    for (auto& r : routes)
    {
        MapResult why {};
        r.source = openExistingChannel (r.from, true, &why);
        if (r.source != nullptr)
            r.dest = openExistingChannel (r.to, true, &why);
        if (r.dest == nullptr)
        {
            std::fprintf (stderr, "error: channel %d: %s\n", r.source == nullptr ? r.from : r.to, describe (why));
            unmapAll();
            return 1;
        }
    }

    // Whatever the plug-in sent while nobody listened is stale: start from now, so
    // that the delay is exactly 1,024 samples from the first block on.
    for (auto& r : routes)
        ringFlushConsumer (r.source->sendRing);

    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);

    for (auto& r : routes)
        std::printf ("loopback: channel %d -> channel %d, gain %g, delay %u samples\n", r.from, r.to, (double) gain, loopLatency);
    std::fflush (stdout);

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto lastBeat = start - std::chrono::seconds (1);
    std::vector<float> buffer (RING_CAPACITY);

    while (! stopRequested.load())
    {
        const auto now = clock::now();
        if (seconds > 0.0 && now - start >= std::chrono::duration<double> (seconds))
            break;
        if (now - lastBeat >= std::chrono::milliseconds (10))
        {
            for (auto& r : routes)
                r.source->heartbeat.store (1, std::memory_order_relaxed);
            lastBeat = now;
        }
        for (auto& r : routes)
            serviceRoute (r, gain, buffer);
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    unmapAll();
    std::printf ("loopback: stopped\n");
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "status")
        return argc == 2 ? status() : usage ("status takes no arguments");
    if (command == "loopback")
        return loopback (argc - 2, argv + 2);
    if (command == "-h" || command == "--help")
        return usage(), 0;
    return usage (("unknown command: " + command).c_str());
}
