#pragma once

// A companion that shrinks a channel object while it is mapped (ftruncate to a
// smaller size) turns every access beyond the new end into SIGBUS. On the audio
// thread that kills the whole DAW. So, on Linux, every channel mapping is entered
// in a fixed registry, and a SIGBUS inside a registered mapping is absorbed: the
// faulting page and everything after it in that mapping are replaced with private
// zero pages, the access is made again and succeeds, and the mapping is marked
// faulted, so that its owner gives it up and connects afresh. A SIGBUS anywhere
// else goes on to whatever handler was there before (a host's crash reporter, or
// the default, which ends the process as before).
//
// A mapping is given back (unguardMapping, then munmap) only when no other thread
// can be using it: a fault being handled on another thread would otherwise fill
// whatever is mapped at that address next with zero pages. The connections
// retire a mapping only after every callback that could hold it has finished.
//
// The handler lives in the plug-in's code for the rest of the process, so the
// plug-in module is linked so that it is never unloaded (see cmake/Plugin.cmake).
// The handler touches only the registry's atomics and makes one mmap call: it
// allocates nothing. macOS sizes an object once for its lifetime, so nothing can
// shrink under a mapping there, and nothing is installed.

#include <cstddef>

namespace TrymIPC
{

// How many mappings can be guarded at once in a process; one beyond that works,
// unguarded, as before.
constexpr int GUARDED_MAPPINGS = 512;

// [any thread but the audio thread] Enters a mapping; the first call installs the
// handler. False when the registry is full, or on a platform that needs no guard.
bool guardMapping (void* base, size_t length) noexcept;

// [any thread but the audio thread] Takes a mapping out, before it is unmapped.
void unguardMapping (const void* base) noexcept;

// [any thread] Whether an access faulted inside the mapping since it was entered:
// its contents are then zero pages, no longer the channel object.
bool mappingFaulted (const void* base) noexcept;

// [tests] How many faults the guard has absorbed in this process.
long absorbedFaults() noexcept;

} // namespace TrymIPC
