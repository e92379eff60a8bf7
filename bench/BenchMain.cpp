// Runs every benchmark, then prints the figures the README's performance table
// quotes: each result against its floor and its peers, as ratios from this one run.

#include "BenchSupport.h"
#include "Handoff.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <map>
#include <string>
#include <sys/mman.h>

namespace
{
// Keeps every run's time per iteration (ns) and counters, keyed by name.
class Collector final : public benchmark::ConsoleReporter
{
public:
    // Forwards every run to the console table first, then keeps one figure per name, skipping
    // errored runs and any aggregate other than the median.
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        // With repetitions the median stands for the benchmark; without, the one run.
        for (const auto& r : runs)
        {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.error_occurred || ! (median || r.run_type == Run::RT_Iteration))
                continue;
            // A plain run never replaces a figure already taken from a median, while a median
            // replaces whatever is there, so the median wins whichever order runs arrive in.
            if (! median && figures.count (r.run_name.str()) > 0 && figures[r.run_name.str()].fromMedian)
                continue;
            auto& f = figures[r.run_name.str()];
            f.fromMedian = median;
            // The adjusted real time is per iteration in the run's own unit; scaling puts every
            // figure in ns, so 2.5 reported in kMicrosecond is stored as 2500.
            f.ns = r.GetAdjustedRealTime() * nsPerUnit (r.time_unit);
            // Counters arrive already finished, so a kIsRate|kInvert counter holds seconds per
            // item, which main scales by 1e9.
            for (const auto& [k, c] : r.counters)
                f.counters[k] = c.value;
        }
    }

    struct Figure { double ns = 0; bool fromMedian = false; std::map<std::string, double> counters; };
    std::map<std::string, Figure> figures;

    // A missing name gives 0, which main treats as "not run" and uses to skip rows.
    double ns (const std::string& name) const
    {
        auto it = figures.find (name);
        return it == figures.end() ? 0.0 : it->second.ns;
    }
    // Gives 0 when either the name or the key is missing.
    double counter (const std::string& name, const std::string& key) const
    {
        auto it = figures.find (name);
        if (it == figures.end()) return 0.0;
        auto c = it->second.counters.find (key);
        return c == it->second.counters.end() ? 0.0 : c->second;
    }

private:
    // Any unit not listed falls back to 1, so the figure is taken as ns.
    static double nsPerUnit (benchmark::TimeUnit u)
    {
        switch (u)
        {
            case benchmark::kNanosecond: return 1.0;
            case benchmark::kMicrosecond: return 1e3;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kSecond: return 1e9;
        }
        return 1.0;
    }
};

// A zero or missing denominator prints 0.00 instead of dividing by zero, as with jack's column in
// a build without JACK.
double ratio (double a, double b) { return b > 0.0 ? a / b : 0.0; }
}

int main (int argc, char** argv)
{
    // Held for the whole of main, so JUCE is set up before any benchmark builds a processor or
    // editor.
    juce::ScopedJuceInitialiser_GUI juce;
    // Takes the benchmark library's own flags, such as the filter, out of argc and argv.
    benchmark::Initialize (&argc, argv);
    Collector c;
    benchmark::RunSpecifiedBenchmarks (&c);

    // The cross-process section forks and runs a fixed count of round trips outside the library,
    // so it runs only when no filter narrowed the run.
    const bool ranAll = benchmark::GetBenchmarkFilter() == "" || benchmark::GetBenchmarkFilter() == "all";

    std::printf ("\n== Ring push + pull, one thread (ns per block; ratios: ring / floor, ring / peer) ==\n");
#if defined(HALVO_BENCH_JACK)
    std::printf ("%6s %10s %10s %10s %10s %8s %8s %8s %8s\n", "n", "ring", "floor", "jack", "spsc", "/floor", "/jack", "/spsc", "GB/s");
#else
    std::printf ("%6s %10s %10s %10s %8s %8s %8s\n", "n", "ring", "floor", "spsc", "/floor", "/spsc", "GB/s");
#endif
    for (int n : { 32, 64, 256, 1024, 4096 })
    {
        // Names follow the library's "name/arg" form, for example "BM_Ring_StreamRing/64".
        const auto arg = "/" + std::to_string (n);
        const double ring = c.ns ("BM_Ring_StreamRing" + arg), floor = c.ns ("BM_Ring_MemcpyFloor" + arg);
        const double jack = c.ns ("BM_Ring_JackRingbuffer" + arg), spsc = c.ns ("BM_Ring_BoostSpscQueue" + arg);
        // A ring figure of 0 means the row was filtered out, so it is skipped.
        if (ring <= 0) continue;
#if defined(HALVO_BENCH_JACK)
        std::printf ("%6d %10.1f %10.1f %10.1f %10.1f %8.2f %8.2f %8.2f %8.2f\n", n, ring, floor, jack, spsc,
                     ratio (ring, floor), ratio (ring, jack), ratio (ring, spsc), (double) n * 4.0 / ring);
#else
        (void) jack;
        // GB/s is bytes per ns: 1024 frames are 4096 bytes, which in 400 ns gives 10.24.
        std::printf ("%6d %10.1f %10.1f %10.1f %8.2f %8.2f %8.2f\n", n, ring, floor, spsc,
                     ratio (ring, floor), ratio (ring, spsc), (double) n * 4.0 / ring);
#endif
    }

    std::printf ("\n== Ring, producer and consumer on two cores (ns per block; ratio ring / peer) ==\n");
    std::printf ("(\"no plane 1\": the same hand-over without the second plane's stores; not a valid channel)\n");
#if defined(HALVO_BENCH_JACK)
    std::printf ("%6s %10s %10s %10s %11s %8s %8s %8s %8s\n", "n", "ring", "jack", "spsc", "no plane 1",
                 "/jack", "/spsc", "np1/jack", "np1/spsc");
#else
    std::printf ("%6s %10s %10s %11s %8s %8s\n", "n", "ring", "spsc", "no plane 1", "/spsc", "np1/spsc");
#endif
    for (int n : { 64, 256, 512, 4096 })
    {
        // These benchmarks use real time, so their names carry the "/real_time" suffix.
        const auto arg = "/" + std::to_string (n) + "/real_time";
        // The counter holds seconds per block, so 2e-7 becomes 200 ns.
        const double ring = c.counter ("BM_TwoCores_StreamRing" + arg, "ns_per_block") * 1e9;
        const double jack = c.counter ("BM_TwoCores_JackRingbuffer" + arg, "ns_per_block") * 1e9;
        const double spsc = c.counter ("BM_TwoCores_BoostSpscQueue" + arg, "ns_per_block") * 1e9;
        const double bare = c.counter ("BM_TwoCores_WithoutPlane1" + arg, "ns_per_block") * 1e9;
        if (ring <= 0) continue;
#if defined(HALVO_BENCH_JACK)
        std::printf ("%6d %10.1f %10.1f %10.1f %11.1f %8.2f %8.2f %8.2f %8.2f\n", n, ring, jack, spsc, bare,
                     ratio (ring, jack), ratio (ring, spsc), ratio (bare, jack), ratio (bare, spsc));
#else
        (void) jack;
        std::printf ("%6d %10.1f %10.1f %11.1f %8.2f %8.2f\n", n, ring, spsc, bare, ratio (ring, spsc), ratio (bare, spsc));
#endif
    }

    std::printf ("\n== processBlock, stereo split return with data waiting (ns per block; ratio to its floor) ==\n");
    for (int n : { 64, 512, 4096 })
    {
        const auto arg = "/" + std::to_string (n);
        const double p = c.ns ("BM_ProcessBlock_StereoSplit" + arg), f = c.ns ("BM_ProcessBlock_Floor" + arg);
        if (p > 0)
            std::printf ("n %5d: processBlock %8.1f ns, floor %8.1f ns, ratio %.2f\n", n, p, f, ratio (p, f));
    }

    // Stored in ns; dividing by 1e3 prints microseconds.
    if (c.ns ("BM_Editor_Paint") > 0)
        std::printf ("\n== Editor: one full paint of 300 x 420: %.1f us\n", c.ns ("BM_Editor_Paint") / 1e3);
    if (c.ns ("BM_Processor_Construct") > 0)
        std::printf ("== Processor construction (two channels created and mapped): %.1f us; prepareToPlay: %.1f us\n",
                     c.ns ("BM_Processor_Construct") / 1e3, c.ns ("BM_Processor_Prepare") / 1e3);

    std::printf ("\n== Scale: N instances, 64-frame blocks, consumer on the other core ==\n");
    for (int n : { 1, 8, 64 })
    {
        // One iteration is a round in which each of the N instances processes one block.
        const auto name = "BM_Scale_Instances/" + std::to_string (n) + "/real_time";
        if (c.ns (name) > 0)
            // At 48 kHz a 64-frame block comes 750 times a second.
            std::printf ("N %3d: %9.1f ns per round, %7.1f ns per instance, %.2f %% of one core at 48 kHz\n", n,
                         c.ns (name), c.counter (name, "ns_per_instance") * 1e9, c.ns (name) * 750.0 / 1e9 * 100.0);
    }

    if (ranAll)
    {
        std::printf ("\n== Cross-process round trip of a 64-frame block (two processes, one core each) ==\n");
        // The floor for the next two lines: one shared atomic word passed between the two
        // processes.
        const auto floor = halvo_bench::measureAtomicPingPong();
        const auto ring = halvo_bench::measureChannelRoundTrip (64, true);
        // With samples false only the ring indexes move, which isolates the hand-over from the
        // copying.
        const auto indexes = halvo_bench::measureChannelRoundTrip (64, false);
        std::printf ("atomic ping-pong: median %.0f ns, p99 %.0f ns\n", floor.medianNs, floor.p99Ns);
        std::printf ("channel rings:    median %.0f ns, p99 %.0f ns\n", ring.medianNs, ring.p99Ns);
        std::printf ("ratio: median %.2f, p99 %.2f\n", ratio (ring.medianNs, floor.medianNs), ratio (ring.p99Ns, floor.p99Ns));
        std::printf ("indexes only, no samples (the hand-over's own floor): median %.0f ns, p99 %.0f ns, ratio %.2f\n",
                     indexes.medianNs, indexes.p99Ns, ratio (indexes.medianNs, floor.medianNs));
        ::shm_unlink ("/TrymLive_Ch64");
    }
    return 0;
}
