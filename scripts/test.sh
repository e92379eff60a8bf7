#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest,
# the real-host stage included (Ardour and jalv, headless; installed on first use).
#   --no-real-hosts  skips the real-host stage (and installing its hosts)
#   --sanitizers     then builds the link and processor tests twice more, under
#                    ThreadSanitizer and under AddressSanitizer with
#                    UndefinedBehaviorSanitizer, and runs them again
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

sanitizers=0 real_hosts=ON
for arg in "$@"; do
    case "$arg" in
        --sanitizers) sanitizers=1 ;;
        --no-real-hosts) real_hosts=OFF ;;
        *) echo "usage: $0 [--sanitizers] [--no-real-hosts]" >&2; exit 2 ;;
    esac
done

"$root/scripts/deps.sh"
if [ "$(uname -s)" = "Darwin" ]; then
    # The real hosts are Debian's; the test libraries come from the user's own
    # package manager and are named when missing.
    real_hosts=OFF
    missing=()
    prefixes=("$(brew --prefix 2>/dev/null || true)" /opt/homebrew /usr/local)
    has_header() { for p in "${prefixes[@]}"; do [ -n "$p" ] && [ -f "$p/include/$1" ] && return 0; done; return 1; }
    has_header gtest/gtest.h || missing+=("GoogleTest (brew install googletest)")
    has_header benchmark/benchmark.h || missing+=("Google Benchmark (brew install google-benchmark)")
    if [ ${#missing[@]} -gt 0 ]; then
        echo "error: the tests on macOS need:" >&2
        printf '  %s\n' "${missing[@]}" >&2
        exit 1
    fi
fi
# The real hosts are installed here, not inside a test, whose time limit would
# then have to cover a first download.
if [ "$real_hosts" = ON ]; then "$root/scripts/real-hosts-deps.sh"; fi

# ccache keys on paths relative to the checkout, so a fresh clone in another
# folder reuses what an earlier build compiled. The real-host build logs JUCE's
# assertions, which carry their source file's path; file_macro keeps that path
# out of the cache key (JUCE logs only the file's name).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=file_macro

# The tests use the real channel names /TrymLive_Ch01..64. As root (as in CI),
# they run in a /dev/shm of their own, with a runtime directory of their own in
# it, so that a DAW or TRYM LIVE running on the same machine and the tests never
# see each other's channels or claims.
isolated() {
    if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && unshare -m true 2>/dev/null; then
        unshare -m sh -c 'mount -t tmpfs -o size=512m,mode=1777 tmpfs /dev/shm && mkdir -m 0700 /dev/shm/.runtime \
                          && XDG_RUNTIME_DIR=/dev/shm/.runtime exec "$@"' isolated "$@"
    else
        "$@"
    fi
}

# A Mac's test libraries (Homebrew's) are built for its own architecture only,
# so the tests are too; install.sh builds the universal plug-in.
native=()
[ "$(uname -s)" = "Darwin" ] && native=(-DCMAKE_OSX_ARCHITECTURES="$(uname -m)")

build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_REAL_HOST_TESTS=$real_hosts "${native[@]}"
cmake --build "$build"
isolated ctest --test-dir "$build" --output-on-failure

if [ $sanitizers -eq 1 ]; then
    for sanitizer in thread address; do
        sbuild="$root/build/$sanitizer"
        # The address pass is built with clang, whose libFuzzer also fuzzes the state restore.
        compilers=()
        [ $sanitizer = address ] && compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
        cmake -S "$root" -B "$sbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compilers[@]}" "${native[@]}" \
              -DHALVO_SANITIZER=$sanitizer -DHALVO_BUILD_BENCHMARKS=OFF
        cmake --build "$sbuild" --target sanitized_tests
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
        ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
            isolated ctest --test-dir "$sbuild" -L sanitize --output-on-failure
    done
fi
