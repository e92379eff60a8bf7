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
fi
