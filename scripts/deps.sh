#!/usr/bin/env bash
# Installs what building and testing need, only where it is missing, then makes
# sure a JUCE 8 tree is at hand. Safe to run any number of times.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(uname -s)" = "Linux" ] && command -v apt-get >/dev/null 2>&1; then
    packages=(
        build-essential cmake ninja-build ccache pkg-config clang
        libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev
        libxinerama-dev libxcursor-dev libxext-dev zlib1g-dev libpng-dev libjpeg-dev
        libgtest-dev libgmock-dev libbenchmark-dev libboost-dev libjack-jackd2-dev
        lilv-utils xvfb xauth x11-utils imagemagick fonts-dejavu-core valgrind dpkg-dev python3
    )
    "$root/scripts/apt-install-missing.sh" "${packages[@]}"
    # Only Debian fetches JUCE here; elsewhere CMake takes it from JUCE's repository.
    if [ -f /etc/debian_version ] && [ -z "${HALVO_JUCE_DIR:-}" ]; then
        "$root/scripts/fetch-juce-debian.sh"
    fi
elif [ "$(uname -s)" = "Darwin" ]; then
    # Nothing is installed behind a Mac user's back: what is missing is named,
    # with the command that installs it.
    missing=()
    xcrun --find clang++ >/dev/null 2>&1 || missing+=("Xcode's command line tools (xcode-select --install)")
    for tool in cmake ninja git; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool (brew install $tool)")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "error: building HALVO HOST on macOS needs:" >&2
        printf '  %s\n' "${missing[@]}" >&2
        exit 1
    fi
    command -v ccache >/dev/null 2>&1 || echo "note: ccache (brew install ccache) makes rebuilds faster"
fi
