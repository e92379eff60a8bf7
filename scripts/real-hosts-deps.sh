#!/usr/bin/env bash
# Installs the real hosts that the "realhost" test stage drives headless, only
# where they are missing: Ardour 7 (its Lua session tool and VST3 scanner), jalv
# on a private JACK server, and JACK's file player and recorder. Safe to run any
# number of times; does nothing off Debian-like systems.
set -euo pipefail

if [ "$(uname -s)" != "Linux" ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "real-hosts-deps: not a Debian-like system, nothing installed"
    exit 0
fi

# jackd2 asks about real-time priority while it installs; the stage runs JACK
# without real-time scheduling, so the answer does not matter, but it must not
# wait for one.
if ! dpkg-query -W -f='${Status}' jackd2 2>/dev/null | grep -q "ok installed"; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo_cmd debconf-set-selections 2>/dev/null || true
fi

"$(dirname "$0")/apt-install-missing.sh" ardour jalv jackd2 jack-tools lilv-utils util-linux
