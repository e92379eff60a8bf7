#!/usr/bin/env bash
# The stand-in's answers to bad input: a clear message and a non-zero exit. It
# must also never write into a channel object the plug-in did not set up for
# this user: one without the magic, of another link version, or another user's;
# and nothing put under a channel's name (a FIFO) may make it wait for ever.
# Usage: halvo_link_cli_check.sh HALVO_LINK [macos-rules]
set -u
tool=$1
rules=${2:-linux}
failures=0
checks=0
unlink_channel() { rm -f "/dev/shm/TrymLive_Ch$1"; }

# make_object CHANNEL MAGIC VERSION [MODE [ACTIVE]]: a channel object of the
# right size (on macOS whole pages) whose header holds the given words, as the
# plug-in would write them (native order), with the given permissions and
# pluginActive word.
size=1048960
if [ "$rules" != linux ]; then
    page=${HALVO_MACOS_PAGE_SIZE:-16384}
    size=$(( (size + page - 1) / page * page ))
fi
make_object() {
    python3 -c "
import os, struct, sys
fd = os.open('/dev/shm/TrymLive_Ch$1', os.O_CREAT | os.O_RDWR | os.O_TRUNC, 0o600)
os.ftruncate(fd, $size)
os.pwrite(fd, struct.pack('=II', $2, $3), 0)
os.pwrite(fd, struct.pack('=I', ${5:-0}), 20)
os.fchmod(fd, ${4:-0o600})
os.close(fd)"
}
magic=0x5452594D

check() {
    local want_exit=$1 want_text=$2; shift 2
    local out code
    checks=$((checks + 1))
    # A hang is a failure of its own (exit 124), not a stuck test.
    out=$(timeout 20 "$tool" "$@" 2>&1); code=$?
    if [ "$code" -ne "$want_exit" ] || ! grep -qF -- "$want_text" <<<"$out"; then
        echo "FAIL: halvo-link $* -> exit $code, output: $out"
        failures=$((failures + 1))
    fi
}

unlink_channel 47
unlink_channel 48
check 2 "not a channel (1 to 64) or route: 0"  loopback 0
check 2 "not a channel (1 to 64) or route: 65" loopback 65
check 2 "not a channel (1 to 64) or route: x"  loopback x
check 2 "not a channel (1 to 64) or route: 3:0" loopback 3:0
check 2 "two routes return into channel 5"    loopback 4:5 6:5
check 2 "two routes take from channel 4"      loopback 4:5 4:6
check 2 "bad value for --gain"                loopback --gain loud 1
check 2 "loopback needs at least one channel" loopback
check 2 "unknown command: frobnicate"         frobnicate
check 1 "channel 47: no such channel object"  loopback 47 --seconds 1
check 0 ""                                    status

# A channel the plug-in has set up: the stand-in runs for the time asked and
# stops cleanly.
make_object 47 $magic 2
check 0 "loopback: stopped"                   loopback 47 --seconds 0.2

# Objects it must not write to; the error names the channel at fault, and
# status, which only reads, still shows them.
make_object 48 0 0
check 1 "channel 48: the channel object was not set up by the plug-in (wrong magic)" loopback 48 --seconds 1
check 1 "channel 48: the channel object was not set up by the plug-in (wrong magic)" loopback 47:48 --seconds 1
check 0 "ch 48  invalid"                      status
make_object 48 $magic 3
check 1 "channel 48: the channel object is of another link version" loopback 48 --seconds 1
make_object 48 $magic 1
check 1 "channel 48: the channel object is of another link version" loopback 48 --seconds 1

# Another user's object. These checks run as root, which could open and write
# it: refusing it shows that the test is the owner against the effective user,
# not whether the object can be opened.
if [ "$(id -u)" -eq 0 ]; then
    make_object 48 $magic 2
    chown nobody /dev/shm/TrymLive_Ch48
    check 1 "channel 48: the channel object belongs to another user" loopback 48 --seconds 1
fi
unlink_channel 47
unlink_channel 48

# A FIFO under a channel's name: opening it for reading would wait for a writer.
if [ "$rules" = linux ]; then
    mkfifo -m 600 /dev/shm/TrymLive_Ch47
    check 0 "ch 47  unusable: something other than a shared-memory object is under the channel's name" status
    check 1 "channel 47: something other than a shared-memory object" loopback 47 --seconds 1
    unlink_channel 47
else
    echo "skipped: a FIFO under a channel's name (macOS's shared-memory namespace holds nothing else)"
fi

# What status says beyond the counts: an object others may read or write, and a
# plug-in at work whose claims cannot be seen: on macOS a sandboxed host's; on
# Linux, where claims are seen wherever channels are, a host gone without
# letting go, whose channel is free.
make_object 47 $magic 2 0o644
check 0 "open to other users (mode 0644)"     status
make_object 47 $magic 2 0o600 1
if [ "$rules" = linux ]; then
    check 0 "active 1  heartbeat 0  send waiting      0  return waiting      0  send free  return free" status
else
    check 0 "send not visible  return not visible  (a plug-in has been at work here but no claim can be seen" status
fi
unlink_channel 47

echo "halvo-link: $((checks - failures)) of $checks answers as expected"
[ "$failures" -eq 0 ]
