#!/usr/bin/env bash
# The stand-in's answers to bad input: a clear message and a non-zero exit.
set -u
tool=$1
failures=0
checks=0
unlink_channel() { rm -f "/dev/shm/TrymLive_Ch$1"; }

check() {
    local want_exit=$1 want_text=$2; shift 2
    local out code
    checks=$((checks + 1))
    out=$("$tool" "$@" 2>&1); code=$?
    if [ "$code" -ne "$want_exit" ] || ! grep -qF -- "$want_text" <<<"$out"; then
        echo "FAIL: halvo-link $* -> exit $code, output: $out"
        failures=$((failures + 1))
    fi
}

unlink_channel 47
check 2 "not a channel (1 to 64) or route: 0"  loopback 0
check 2 "not a channel (1 to 64) or route: 65" loopback 65
check 2 "not a channel (1 to 64) or route: x"  loopback x
check 2 "not a channel (1 to 64) or route: 3:0" loopback 3:0
check 2 "two routes return into channel 5"    loopback 4:5 6:5
check 2 "bad value for --gain"                loopback --gain loud 1
check 2 "loopback needs at least one channel" loopback
check 2 "unknown command: frobnicate"         frobnicate
check 1 "channel 47: no such channel object"  loopback 47 --seconds 1
check 0 ""                                    status

# A channel that exists: the stand-in runs for the time asked and stops cleanly.
python3 -c "import os; fd = os.open('/dev/shm/TrymLive_Ch47', os.O_CREAT | os.O_RDWR, 0o600); os.ftruncate(fd, 1048960)"
check 0 "loopback: stopped"                   loopback 47 --seconds 0.2
unlink_channel 47

echo "halvo-link: $((checks - failures)) of $checks answers as expected"
[ "$failures" -eq 0 ]
