#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>

namespace halvo_bench
{
// Pins the calling thread to one core, so that "two cores" means two cores.
inline void pinToCore (int core)
{
    cpu_set_t set;
    CPU_ZERO (&set);
    CPU_SET (core, &set);
    sched_setaffinity (0, sizeof (set), &set);
}
}
