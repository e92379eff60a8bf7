#include "MappingGuard.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#if defined(__linux__)
 #include <cerrno>
 #include <csignal>
 #include <pthread.h>
 #include <sys/mman.h>
 #include <unistd.h>
#endif

namespace TrymIPC
{

namespace
{
    // One registered mapping. `base` is written last when an entry is taken and
    // cleared first when it is given back, so the handler, which reads `base`
    // first, never pairs a base with a stale length.
    struct Entry
    {
        std::atomic<uintptr_t> base { 0 };
        std::atomic<size_t> length { 0 };
        std::atomic<bool> faulted { false };
    };

    static_assert (std::atomic<uintptr_t>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free
                   && std::atomic<bool>::is_always_lock_free,
                   "the signal handler may only touch lock-free atomics");

    Entry registry[GUARDED_MAPPINGS];
    std::atomic<long> absorbed { 0 };
    std::mutex registryLock;    // guards taking and giving back entries, never taken by the handler

    Entry* find (const void* base) noexcept
    {
        const auto key = reinterpret_cast<uintptr_t> (base);
        for (auto& e : registry)
            if (e.base.load (std::memory_order_acquire) == key)
                return &e;
        return nullptr;
    }

#if defined(__linux__)
    struct sigaction previous {};
    bool installed = false;     // under registryLock
    uintptr_t pageSize = 4096;  // written once before the handler is installed

    void resetToDefault() noexcept
    {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset (&fallback.sa_mask);
        ::sigaction (SIGBUS, &fallback, nullptr);
    }

    // [whichever thread got the signal] What would have happened without us, as
    // the earlier disposition says, flags included.
    void passOn (int sig, siginfo_t* info, void* context, bool fault) noexcept
    {
        const bool ignored = previous.sa_handler == SIG_IGN;
        if (previous.sa_handler == SIG_DFL || ignored)
        {
            // A signal someone sent: ignored stays ignored; the default ends the
            // process once this returns (the signal is blocked until then).
            if (! fault)
            {
                if (! ignored)
                {
                    resetToDefault();
                    ::raise (SIGBUS);
                }
                return;
            }
            // A fault cannot be ignored, only repeated: with the default in place
            // again, returning makes the access again, which ends the process as
            // it would have without us.
            resetToDefault();
            return;
        }

        if ((previous.sa_flags & SA_RESETHAND) != 0)
            resetToDefault();
        // The earlier handler's own mask, and SIGBUS itself open to it if it asked.
        sigset_t mask = previous.sa_mask, before;
        ::pthread_sigmask (SIG_BLOCK, &mask, &before);
        if ((previous.sa_flags & SA_NODEFER) != 0)
        {
            sigset_t bus;
            sigemptyset (&bus);
            sigaddset (&bus, SIGBUS);
            ::pthread_sigmask (SIG_UNBLOCK, &bus, nullptr);
        }
        if ((previous.sa_flags & SA_SIGINFO) != 0)
            previous.sa_sigaction (sig, info, context);
        else
            previous.sa_handler (sig);
        ::pthread_sigmask (SIG_SETMASK, &before, nullptr);
    }

    // [whichever thread faulted] Async-signal-safe: atomics, mmap, the signal
    // mask and, for a signal not ours, the earlier handler.
    void onBus (int sig, siginfo_t* info, void* context)
    {
        const int savedErrno = errno;
        // Only a fault the kernel raised has an address; a SIGBUS sent with kill
        // carries a sender instead.
        const bool fault = info != nullptr && info->si_code > 0;
        if (fault)
        {
            const auto addr = reinterpret_cast<uintptr_t> (info->si_addr);
            for (auto& e : registry)
            {
                const uintptr_t base = e.base.load (std::memory_order_acquire);
                const size_t length = e.length.load (std::memory_order_relaxed);
                if (base == 0 || addr < base || addr - base >= length)
                    continue;

                const uintptr_t from = addr & ~(pageSize - 1);
                void* p = ::mmap (reinterpret_cast<void*> (from), base + length - from, PROT_READ | PROT_WRITE,
                                  MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED)
                    break;  // cannot recover: what was there before decides
                e.faulted.store (true, std::memory_order_release);
                absorbed.fetch_add (1, std::memory_order_relaxed);
                errno = savedErrno;
                return;
            }
        }

        passOn (sig, info, context, fault);
        errno = savedErrno;
    }

    void installOnce() noexcept
    {
        if (installed)
            return;
        pageSize = (uintptr_t) ::sysconf (_SC_PAGESIZE);
        struct sigaction ours {};
        ours.sa_sigaction = onBus;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset (&ours.sa_mask);
        installed = ::sigaction (SIGBUS, &ours, &previous) == 0;
    }
#endif
}

bool guardMapping (void* base, size_t length) noexcept
{
#if defined(__linux__)
    if (base == nullptr || length == 0)
        return false;
    const std::lock_guard<std::mutex> lock (registryLock);
    installOnce();
    for (auto& e : registry)
    {
        if (e.base.load (std::memory_order_relaxed) != 0)
            continue;
        e.faulted.store (false, std::memory_order_relaxed);
        e.length.store (length, std::memory_order_relaxed);
        e.base.store (reinterpret_cast<uintptr_t> (base), std::memory_order_release);
        return true;
    }
#else
    (void) base;
    (void) length;
#endif
    return false;
}

void unguardMapping (const void* base) noexcept
{
    const std::lock_guard<std::mutex> lock (registryLock);
    if (auto* e = find (base))
        e->base.store (0, std::memory_order_release);
}

bool mappingFaulted (const void* base) noexcept
{
    const auto* e = find (base);
    return e != nullptr && e->faulted.load (std::memory_order_acquire);
}

long absorbedFaults() noexcept
{
    return absorbed.load (std::memory_order_relaxed);
}

} // namespace TrymIPC
