/*
 * Declares the two cross-process round-trip measurements and their median and p99 results.
 */
#pragma once

namespace halvo_bench
{
struct HandoffFigures { double medianNs, p99Ns; };

HandoffFigures measureAtomicPingPong();
HandoffFigures measureChannelRoundTrip (int frames, bool samples);
}
