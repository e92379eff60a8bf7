#pragma once

// Where the operating systems' rules for POSIX shared memory differ, named once.
//
// Linux keeps shared-memory objects as files in the tmpfs at /dev/shm: they can
// be resized, read with pread, chmod-ed and hard-linked, stat gives them a device
// and inode, and a page gets its memory only when first written (so a full
// /dev/shm turns a write into a bus error). macOS keeps them outside any file
// system, in the kernel's own table:
//   - ftruncate succeeds once in an object's lifetime and rounds the length up to
//     the caller's page size (16 KiB on Apple Silicon, 4 KiB on Intel);
//   - fstat fills only the mode (permission bits, no file type), owner, group and
//     size: no device, inode or link count;
//   - read, pread and fchmod fail; the mode given at creation is the mode kept;
//   - the memory exists from the ftruncate on, so nothing is sparse;
//   - the namespace holds nothing but shared-memory objects.
//
// HALVO_MACOS_SHM_RULES selects the macOS behaviour. It is on by default on
// Apple's systems; the tests also build the link with it on Linux and run it
// under a preloaded layer that gives shared-memory descriptors macOS's rules, so
// that the code shipped for macOS runs in CI.

#include <cstddef>
#include <cstdint>

#if ! defined(HALVO_MACOS_SHM_RULES)
 #if defined(__APPLE__)
  #define HALVO_MACOS_SHM_RULES 1
 #else
  #define HALVO_MACOS_SHM_RULES 0
 #endif
#endif

namespace TrymIPC
{
namespace shm
{
constexpr bool macRules = HALVO_MACOS_SHM_RULES != 0;

// The largest page size an object may have been rounded to by whoever sized it
// first, the plug-in or the companion: 16 KiB on Apple silicon, 4 KiB on an Intel
// Mac.
constexpr size_t LARGEST_MAC_PAGE = 16384;

constexpr size_t roundUp (size_t n, size_t page) noexcept { return (n + page - 1) / page * page; }

// Whether an object of `size` bytes can carry a segment of `segmentSize` bytes:
// exactly that size on Linux, where the plug-in sizes (and resizes) its objects
// itself; on macOS the length the kernel rounded it to.
constexpr bool isUsableSize (int64_t size, size_t segmentSize) noexcept
{
    if (size < 0)
        return false;
    if constexpr (macRules)
        return (size_t) size >= segmentSize && (size_t) size <= roundUp (segmentSize, LARGEST_MAC_PAGE);
    else
        return (size_t) size == segmentSize;
}

// Linux may set the size of an object whose size is wrong; macOS only that of an
// object nobody has sized yet.
constexpr bool needsSizing (int64_t size, size_t segmentSize) noexcept
{
    return macRules ? size == 0 : (size < 0 || (size_t) size != segmentSize);
}

} // namespace shm
} // namespace TrymIPC
