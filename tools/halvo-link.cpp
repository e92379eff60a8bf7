// halvo-link: a stand-in for the companion application, speaking the channel
// link from the other side. `status` shows what every channel object holds;
// `loopback` sends each channel's audio straight back, delayed by exactly the
// 1,024 samples the plug-in reports, for checking a setup without TRYM LIVE.

#include "ipc/ChannelClaims.h"
#include "ipc/ChannelLink.h"
#include "ipc/ShmRules.h"
#include "Loopback.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace TrymIPC;
using namespace HalvoLink;

namespace
{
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
        "  status     one line per existing channel object /TrymLive_Ch01 .. /TrymLive_Ch64,\n"
        "             with whether a plug-in instance has claimed its send and its return\n"
        "  loopback   plays the companion: consumes the send ring of channel FROM and\n"
        "             produces into the return ring of channel TO (FROM when omitted),\n"
        "             scaled by G, delayed by 1024 samples; keeps the heartbeat alive.\n"
        "             After a stall on either side it drops the oldest frames it still\n"
        "             holds until the delay is 1024 again (one block, for blocks longer\n"
        "             than that). NaN and infinity come back as 0. Works only on this\n"
        "             user's channel objects that the plug-in has set up.\n"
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

const char* claimText (ClaimState state)
{
    switch (state)
    {
        case ClaimState::held: return "claimed";
        case ClaimState::free: return "free";
        case ClaimState::unknown: break;
    }
    // No private place for claims: nothing keeps two tracks off one role.
    return "unreservable";
}

int status()
{
    int found = 0;
    for (int ch = FIRST_CHANNEL; ch <= LAST_CHANNEL; ++ch)
    {
        MapResult why {};
        ObjectFacts facts;
        const ChannelSegment* s = openExistingChannel (ch, false, &why, &facts);
        if (s == nullptr)
        {
            if (why != MapResult::missing)
                std::printf ("ch %02d  unusable: %s\n", ch, describe (why));
            found += why != MapResult::missing;
            continue;
        }
        ++found;

        const ClaimState sendClaim = probeClaim (ch, ChannelRole::send);
        const ClaimState returnClaim = probeClaim (ch, ChannelRole::ret);
        // A sandboxed host on macOS keeps its claims in its own container, where
        // nobody else can see them: a channel that a plug-in has been processing
        // on with neither role visibly claimed is not known to be free there. On
        // Linux the claims sit beside the channel objects, so whoever sees the
        // one sees the others, and the word only means a host that quit without
        // letting go.
        const bool claimsUnseen = shm::macRules && s->pluginActive.load() != 0
                               && sendClaim == ClaimState::free && returnClaim == ClaimState::free;

        std::printf ("ch %02d  %-7s  rate %6u  block %5d  active %u  heartbeat %u  send waiting %6u  return waiting %6u"
                     "  send %s  return %s",
                     ch, isSegmentValid (*s) ? "valid" : "invalid",
                     s->sampleRate.load(), s->blockSize.load(), s->pluginActive.load(), s->heartbeat.load(),
                     ringFill (s->sendRing), ringFill (s->returnRing),
                     claimsUnseen ? "not visible" : claimText (sendClaim),
                     claimsUnseen ? "not visible" : claimText (returnClaim));
        if (claimsUnseen)
            std::printf ("  (a plug-in has been at work here but no claim can be seen: its host may be sandboxed,"
                         " or may have quit without letting go)");
        if (sendClaim == ClaimState::unknown || returnClaim == ClaimState::unknown)
            std::printf ("  (no private place for claims: another user holds the claim directory's name and"
                         " there is no private runtime directory, so nothing keeps two tracks off one channel)");
        if (facts.isOpenToOthers())
            std::printf ("  open to other users (mode %04o)", (unsigned) facts.mode);
        std::printf ("\n");
        unmapChannel (s);
    }
    if (found == 0)
        std::printf ("no channel objects: load the plug-in first\n");
    return 0;
}

// A pass that comes this long after the one before was a late wake-up: the loop
// asks for 200 µs.
constexpr auto lateAfter = std::chrono::milliseconds (10);

// What the stand-in did to a route's delay, said at most once a second per
// route (a return that nobody sends into is filled at every block), for
// whoever looks into a dropout: when it first did it since the last line (in
// seconds since it started), what it did, and how often until now.
void sayAdjusted (Route& r, Clock::time_point now, Clock::time_point start)
{
    const Adjustments a = r.adjusted;
    r.adjusted = {};
    const double t = std::chrono::duration<double> (a.firstAt - start).count();
    const double until = std::chrono::duration<double> (now - start).count();
    auto times = [until] (uint32_t n)
    {
        char text[64];
        std::snprintf (text, sizeof (text), ", %u times by %.3f s", n, until);
        return n <= 1 ? std::string() : std::string (text);
    };
    if (a.fills > 0)
        std::printf ("loopback: %.3f s: channel %d -> %d: too few in flight: filled in %llu frames of silence%s\n", t,
                     r.from, r.to, (unsigned long long) a.filledFrames, times (a.fills).c_str());
    if (a.drops > 0 || a.droppedFrames > 0)
        std::printf ("loopback: %.3f s: channel %d -> %d: too many in flight: dropped the %llu oldest frames%s\n", t,
                     r.from, r.to, (unsigned long long) a.droppedFrames, times (a.drops).c_str());
    if (a.lostStreams > 0)
        std::printf ("loopback: %.3f s: channel %d -> %d: a ring's indexes were inconsistent: started it afresh%s\n", t,
                     r.from, r.to, times (a.lostStreams).c_str());
    std::fflush (stdout);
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
        {
            if (other.to == r.to)
                return usage (("two routes return into channel " + std::to_string (r.to)).c_str());
            // Each would take part of the other's frames.
            if (other.from == r.from)
                return usage (("two routes take from channel " + std::to_string (r.from)).c_str());
        }
        routes.push_back (r);
    }
    if (routes.empty())
        return usage ("loopback needs at least one channel");

    std::vector<float> buffer (RING_CAPACITY);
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

    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);
    // What it prints is for whoever watches: a reader that went away must not end it.
    std::signal (SIGPIPE, SIG_IGN);

    startRoutes (routes, buffer);
    // From here: the wait for the end of a block above is no late wake-up.
    const auto start = Clock::now();

    for (auto& r : routes)
        std::printf ("loopback: channel %d -> channel %d, gain %g, delay %u samples\n", r.from, r.to, (double) gain, loopLatency);
    std::fflush (stdout);

    auto lastBeat = start - std::chrono::seconds (1);
    // Passes that came much later than asked (the machine did not run this thread
    // in time): a capture judged against the stand-in needs to know of them, so as
    // to tell a busy machine from a fault.
    auto lastPass = start;
    long lateWakeUps = 0;
    Clock::duration longestGap {};
    std::vector<Clock::time_point> lastSaid (routes.size(), start - std::chrono::seconds (1));

    while (! stopRequested.load())
    {
        const auto now = Clock::now();
        const auto gap = now - lastPass;
        lastPass = now;
        if (gap > lateAfter)
            ++lateWakeUps;
        longestGap = std::max (longestGap, gap);
        if (seconds > 0.0 && now - start >= std::chrono::duration<double> (seconds))
            break;
        if (now - lastBeat >= std::chrono::milliseconds (10))
        {
            for (auto& r : routes)
                r.source->heartbeat.store (1, std::memory_order_relaxed);
            lastBeat = now;
        }
        for (size_t i = 0; i < routes.size(); ++i)
        {
            serviceRoute (routes[i], gain, buffer, now);
            if (routes[i].adjusted.any() && now - lastSaid[i] >= std::chrono::seconds (1))
            {
                sayAdjusted (routes[i], now, start);
                lastSaid[i] = now;
            }
        }
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    for (auto& r : routes)
        if (r.adjusted.any())
            sayAdjusted (r, Clock::now(), start);
    unmapAll();
    std::printf ("loopback: stopped; %ld late wake-ups (passes more than %lld ms apart), longest gap %.1f ms\n", lateWakeUps,
                 (long long) std::chrono::duration_cast<std::chrono::milliseconds> (lateAfter).count(),
                 std::chrono::duration<double, std::milli> (longestGap).count());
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
