// Guards the rule that the audio thread never allocates, frees, locks, maps,
// unmaps, opens, truncates, closes or sleeps. This program interposes those
// calls; a thread-local flag marks the audio thread, and every call made while
// it is set is counted. processBlock is driven through every routing case, the
// heartbeat poll, odd block shapes and continuous channel switching.

#include "ProcessorTestSupport.h"

#include <dlfcn.h>
#include <pthread.h>
#include <random>
#include <thread>

extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void* __libc_memalign (size_t, size_t);
extern "C" void __libc_free (void*);

namespace
{
// Only AudioFlag sets this, and it is per thread, so calls made meanwhile by the message thread or
// the companion are never counted.
thread_local bool onAudioThread = false;
// Shared by all threads and read by the test thread after the audio thread is joined; the first
// test sets it back to zero so the second can check an absolute count.
std::atomic<int> trappedCalls { 0 };
std::atomic<const char*> lastTrapped { nullptr };

// Has no effect unless the calling thread has set its flag; it is noexcept because it runs inside
// free and operator delete.
void trap (const char* what) noexcept
{
    if (onAudioThread)
    {
        trappedCalls.fetch_add (1);
        lastTrapped.store (what);
    }
}

// Looks up the next definition of `name` after this program's, which is the real libc function
// behind each replacement below; Fn is the function-pointer type to cast to.
template <typename Fn>
Fn next (const char* name) { return reinterpret_cast<Fn> (::dlsym (RTLD_NEXT, name)); }
} // namespace

extern "C"
{
// Each replacement counts the call first and then forwards it. Calling the __libc_ entry points
// directly keeps malloc from calling itself.
void* malloc (size_t n)                   { trap ("malloc"); return __libc_malloc (n); }
void* calloc (size_t a, size_t b)         { trap ("calloc"); return __libc_calloc (a, b); }
void* realloc (void* p, size_t n)         { trap ("realloc"); return __libc_realloc (p, n); }
// free(nullptr) does nothing, so it is not counted; operator delete follows the same rule.
void free (void* p)                       { if (p != nullptr) trap ("free"); __libc_free (p); }
void* memalign (size_t a, size_t n)       { trap ("memalign"); return __libc_memalign (a, n); }
void* aligned_alloc (size_t a, size_t n)  { trap ("aligned_alloc"); return __libc_memalign (a, n); }
int posix_memalign (void** out, size_t a, size_t n)
{
    trap ("posix_memalign");
    *out = __libc_memalign (a, n);
    // On failure *out is null and the result is ENOMEM, as posix_memalign reports it.
    return *out != nullptr ? 0 : ENOMEM;
}

int pthread_mutex_lock (pthread_mutex_t* m)
{
    // The real function is looked up once, on the first call, and kept in a function-local static.
    static auto real = next<int (*) (pthread_mutex_t*)> ("pthread_mutex_lock");
    trap ("pthread_mutex_lock");
    return real (m);
}
int pthread_mutex_trylock (pthread_mutex_t* m)
{
    static auto real = next<int (*) (pthread_mutex_t*)> ("pthread_mutex_trylock");
    trap ("pthread_mutex_trylock");
    return real (m);
}
void* mmap (void* a, size_t n, int prot, int flags, int fd, off_t off)
{
    static auto real = next<void* (*) (void*, size_t, int, int, int, off_t)> ("mmap");
    trap ("mmap");
    return real (a, n, prot, flags, fd, off);
}
int munmap (void* a, size_t n)
{
    static auto real = next<int (*) (void*, size_t)> ("munmap");
    trap ("munmap");
    return real (a, n);
}
int shm_open (const char* name, int flags, mode_t mode)
{
    static auto real = next<int (*) (const char*, int, mode_t)> ("shm_open");
    trap ("shm_open");
    return real (name, flags, mode);
}
int ftruncate (int fd, off_t len)
{
    static auto real = next<int (*) (int, off_t)> ("ftruncate");
    trap ("ftruncate");
    return real (fd, len);
}
int close (int fd)
{
    static auto real = next<int (*) (int)> ("close");
    trap ("close");
    return real (fd);
}
int nanosleep (const struct timespec* req, struct timespec* rem)
{
    static auto real = next<int (*) (const struct timespec*, struct timespec*)> ("nanosleep");
    trap ("nanosleep");
    return real (req, rem);
}
int clock_nanosleep (clockid_t c, int flags, const struct timespec* req, struct timespec* rem)
{
    static auto real = next<int (*) (clockid_t, int, const struct timespec*, struct timespec*)> ("clock_nanosleep");
    trap ("clock_nanosleep");
    return real (c, flags, req, rem);
}
int usleep (useconds_t us)
{
    static auto real = next<int (*) (useconds_t)> ("usleep");
    trap ("usleep");
    return real (us);
}
}

// A request for zero bytes becomes one byte, so each new still gets a pointer of its own from the
// allocator.
void* operator new (size_t n)                 { trap ("operator new"); return __libc_malloc (n ? n : 1); }
void* operator new[] (size_t n)               { trap ("operator new[]"); return __libc_malloc (n ? n : 1); }
void operator delete (void* p) noexcept        { if (p != nullptr) trap ("operator delete"); __libc_free (p); }
void operator delete[] (void* p) noexcept      { if (p != nullptr) trap ("operator delete[]"); __libc_free (p); }
// The sized forms forward to the unsized ones, so each delete is counted exactly once.
void operator delete (void* p, size_t) noexcept   { operator delete (p); }
void operator delete[] (void* p, size_t) noexcept { operator delete[] (p); }

using namespace halvo_test;

namespace
{
// Marks the current thread as the audio thread for the object's scope.
struct AudioFlag
{
    AudioFlag() { onAudioThread = true; }
    ~AudioFlag() { onAudioThread = false; }
};

TEST (RealtimeTrap, CatchesWhatItIsMeantToCatch)
{
    // Without this, a trap that silently failed to interpose would pass everything.
    const int before = trappedCalls.load();
    std::mutex m;
    {
        AudioFlag flag;
        auto* p = new int (3);
        delete p;
        std::lock_guard<std::mutex> lock (m);
        auto* seg = TrymIPC::openExistingChannel (63, false);
        TrymIPC::unmapChannel (seg);
        std::this_thread::sleep_for (std::chrono::microseconds (1));
    }
    // The check is at least, not exactly, because unmapChannel and the sleep may make further
    // trapped calls, such as munmap or free.
    EXPECT_GE (trappedCalls.load() - before, 5) << "new, delete, lock, shm_open, sleep";
    trappedCalls.store (0);
}

TEST (RealtimeSafety, ProcessBlockMakesNoForbiddenCallInAnyCase)
{
    ScopedChannels cleanup { 1, 2, 3, 4 };
    const int off = TrymIPC::CHANNEL_OFF;
    // Made second, so that the routed processor holds the default channels' claims.
    HalvoHostProcessor p;
    // processBlock is never prepared on this processor, so the unprepared path is driven alongside
    // the routed one.
    HalvoHostProcessor unprepared;
    for (int ch = 3; ch <= 4; ++ch)
        TrymIPC::unmapChannel (TrymIPC::openChannelForPlugin (ch));
    p.prepareToPlay (48000.0, 512);

    // Every buffer shape the host might send, allocated before the audio thread starts.
    juce::AudioBuffer<float> stereo (2, 512), mono (1, 512), shortBlock (2, 17), scratchTooSmall (1, 1024),
                             huge (2, 70000), noChannels (0, 64), noFrames (2, 0);
    std::vector<juce::AudioBuffer<float>*> shapes { &stereo, &mono, &shortBlock, &scratchTooSmall, &huge, &noChannels, &noFrames };

    // sl, sr, rl, rr are the four channel numbers, in the order setChannels takes them; off stands
    // for CHANNEL_OFF.
    struct Config { bool bypass, mono; int sl, sr, rl, rr; };
    const Config configs[] = {
        { false, false, 1, 2, 1, 2 }, { true, false, 1, 2, 1, 2 }, { false, true, 1, 2, 1, 2 },
        { false, false, 3, 3, 3, 3 }, { false, false, 3, 4, 3, 4 }, { false, false, off, off, off, off },
        { false, false, off, 2, 3, off }, { false, true, 4, 3, 4, 1 },
    };

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
    {
        // The MidiBuffer is declared before the flag, so it is built before the flag is set and
        // destroyed after it is cleared; neither step is counted.
        juce::MidiBuffer midi;
        AudioFlag flag;
        while (! stop.load())
        {
            // Each pass runs every shape through both processors, unprepared first.
            for (auto* b : shapes)
            {
                unprepared.processBlock (*b, midi);
                p.processBlock (*b, midi);
            }
            // The host's own bypass, into and out of it, on the shapes that route.
            if (blocks.load() % 3 == 0)
                for (auto* b : { &stereo, &mono, &huge })
                    p.processBlockBypassed (*b, midi);
            // Counts whole passes over all shapes, not single processBlock calls.
            blocks.fetch_add (1);
        }
    });

    // The message thread meanwhile switches configurations and applies them, with
    // a companion feeding the returns so that pulls also succeed.
    StreamingCompanion companion ({ 1, 2, 3, 4 }, 0.5f);

    // 40 rounds over the 8 configurations apply each one five times, as round % 8 cycles through
    // them.
    for (int round = 0; round < 40; ++round)
    {
        const auto& c = configs[(size_t) round % std::size (configs)];
        setParam (p, "bypass", c.bypass ? 1.0f : 0.0f);
        setParam (p, "mono", c.mono ? 1.0f : 0.0f);
        setChannels (p, c.sl, c.sr, c.rl, c.rr);
        // Enough blocks for several heartbeat polls in each configuration.
        const int target = blocks.load() + 120;
        // The heartbeat poll runs in a busy loop on this thread while the audio thread processes,
        // until 120 more passes have finished.
        while (blocks.load() < target)
            p.timerCallback();
    }
    // The audio thread is stopped and joined before the counters are read, so no trapped call can
    // land after the check.
    stop.store (true);
    audio.join();

    const char* what = lastTrapped.load();
    EXPECT_EQ (trappedCalls.load(), 0) << "last forbidden call on the audio thread: " << (what != nullptr ? what : "-");
    // 40 rounds times 120 passes gives at least 4,800 passes, which shows the audio thread really
    // ran through every configuration.
    EXPECT_GE (blocks.load(), 40 * 120);
}
} // namespace
