#pragma once

#include <benchmark/benchmark.h>
#if defined(__linux__)
 #include <sched.h>
#endif

namespace halvo_bench
{
// Pins the calling thread to one core, so that "two cores" means two cores.
// macOS cannot pin a thread (its affinity tags are hints that Apple silicon
// ignores), so there the scheduler places both sides and the figures are noisier.
inline void pinToCore ([[maybe_unused]] int core)
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO (&set);
    CPU_SET (core, &set);
    sched_setaffinity (0, sizeof (set), &set);
#endif
}
}
