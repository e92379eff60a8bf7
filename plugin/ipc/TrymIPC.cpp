#include "TrymIPC.h"

namespace TrymIPC
{

// The send ring carries one signal twice. Writing both planes from one read of
// the source costs less than two block copies; on x86-64 Linux AVX2 is used where
// the processor has it (not AVX-512, whose wide stores slow some Xeons' clocks,
// which is why glibc's memcpy avoids them too). GCC would otherwise turn the loop
// back into two memcpy calls.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && ! defined(__SANITIZE_THREAD__)
__attribute__ ((target_clones ("avx2", "default")))
#endif
#if defined(__GNUC__) && ! defined(__clang__)
__attribute__ ((optimize ("no-tree-loop-distribute-patterns")))
#endif
void copyToBothPlanes (float* __restrict plane0, float* __restrict plane1, const float* __restrict source, uint32_t n) noexcept
{
    for (uint32_t i = 0; i < n; ++i)
    {
        const float v = source[i];
        plane0[i] = v;
        plane1[i] = v;
    }
}

} // namespace TrymIPC
