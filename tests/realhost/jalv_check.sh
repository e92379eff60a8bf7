#!/usr/bin/env bash
# The LV2 build in a real LV2 host, jalv, running in real time on a private JACK
# server with the dummy driver. Guards against what JUCE's own hosting cannot
# show: a delay through a real host's audio graph other than the 1,024 samples
# the plug-in reports (a host compensates exactly that figure), the two sides
# drifting apart at periods longer than the latency, and the host reporting an
# error that names the plug-in.
#
# One jack-record captures, in the same cycle, the dry signal that jack-play
# feeds into jalv and jalv's output, so the lag between them is the plug-in's
# true delay. The stand-in (halvo-link loopback 1 2, the channels every new
# instance uses) starts once the plug-in has created its channels; the lag is
# judged from the first sound the plug-in returns.
#
#   jalv_check.sh LV2_BUNDLE_DIR LV2_URI HALVO_LINK WAVLAG WORK_DIR
# Run it through isolated.sh: it uses the channel objects 1 and 2.
set -euo pipefail
lv2_dir=$(cd "$1" && pwd)
uri=$2 link=$3 wavlag=$4 work=$5
rate=48000
server="halvo-realhost-$$"
export JACK_DEFAULT_SERVER=$server JACK_NO_AUDIO_RESERVATION=1
rm -rf "$work" && mkdir -p "$work"
"$wavlag" gen "$work/signal.wav" 20 $rate

pids=()
# A JACK client whose server has gone can sit in its own 100-second timeouts over
# and over (jack-play on a loaded machine, seen here): what has not quit ten
# seconds after SIGTERM is killed, so that a finished capture is never held up.
stop_all() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do
        timeout 10 tail -s 0.1 --pid="$p" -f /dev/null 2>/dev/null || kill -KILL "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    pids=()
}
trap stop_all EXIT

# Polls for a condition for up to $1 seconds.
wait_for() { local limit=$1; shift; for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done; return 1; }
have_port() { jack_lsp 2>/dev/null | grep -qx "$1"; }
have_channels() { [ -e /dev/shm/TrymLive_Ch01 ] && [ -e /dev/shm/TrymLive_Ch02 ]; }

# A companion runs its audio at real-time priority, as a DAW does; so does the
# stand-in where this user may ask for it. Otherwise, on a busy or shared
# machine, a pause of the stand-in longer than the latency's headroom would
# show as the plug-in's fault.
realtime=()
if chrt -f 10 true 2>/dev/null; then realtime=(chrt -f 10); fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Lines a host prints when the plug-in misbehaves: assertions, crashes, errors
# that mention the plug-in.
check_log() {
    local log=$1
    if grep -n -i -E 'assert|segmentation|abort|jassert|halvo.*(error|fail)|(error|fail).*halvo|trym' "$log" | grep -v -i 'jack-record\|jack-play'; then
        fail "$(basename "$log") has lines that point at the plug-in"
    fi
}

# JACK runs its cycle at real-time priority where this user may ask for it, as
# a DAW's audio does; otherwise not.
jack_realtime=(--no-realtime)
if chrt -f 70 true 2>/dev/null; then jack_realtime=(--realtime -P 70); fi

# JACK's dummy driver logs every cycle that woke late as an xrun, down to a few
# microseconds on a virtual machine. A cycle late by less than 5 ms costs nothing
# here (the plug-in keeps 1,024 samples, 21 ms, in flight); later ones are
# counted, like the stand-in's own late wake-ups.
missed_cycles() {
    awk '/XRun = [0-9]+ usec/ { for (i = 1; i <= NF; ++i) if ($i == "=" && $(i + 2) == "usec" && $(i + 1) + 0 >= 5000) n++ }
         END { print n + 0 }' "$1"
}

# One capture at one period into $dir. Leaves in `disturbed` what the environment
# reported while it ran: JACK's xruns and the stand-in's late wake-ups.
disturbed=""
run_capture() {
    local period=$1 dir=$2
    rm -rf "$dir" && mkdir -p "$dir"
    disturbed=""
    jackd -n "$server" "${jack_realtime[@]}" --sync --timeout 10000 -d dummy -r $rate -p "$period" -C 0 -P 0 >"$dir/jackd.log" 2>&1 &
    local jackd_pid=$!
    pids+=("$jackd_pid")
    jack_wait -w -t 10 >/dev/null 2>&1 || { fail "period $period: JACK server did not start"; stop_all; return; }

    # jalv reads commands from its standard input and quits at its end: keep it open.
    rm -f "$dir/ctl" && mkfifo "$dir/ctl"
    exec 7<>"$dir/ctl"
    LV2_PATH="$lv2_dir" jalv -x -n halvo "$uri" <"$dir/ctl" >"$dir/jalv.log" 2>&1 &
    local jalv_pid=$!
    pids+=("$jalv_pid")
    if ! wait_for 20 have_port halvo:audio_out_2 || ! wait_for 10 have_channels; then
        fail "period $period: jalv did not bring up the plug-in"; cat "$dir/jalv.log"; exec 7>&-; stop_all; return
    fi

    # The input first. Its ring must hold more than a period (4,096 frames
    # unless told).
    JACK_PLAY_CONNECT_TO="halvo:audio_in_%d" jack-play -b 65536 -u -n play "$dir/../signal.wav" >"$dir/play.log" 2>&1 &
    pids+=($!)
    wait_for 10 have_port play:out_2 || { fail "period $period: jack-play did not start"; exec 7>&-; stop_all; return; }
    # jack-play connects itself to jalv as it starts; make sure it did.
    jack_lsp -c play:out_1 | grep -q halvo:audio_in_1 || jack_connect play:out_1 halvo:audio_in_1
    jack_lsp -c play:out_2 | grep -q halvo:audio_in_2 || jack_connect play:out_2 halvo:audio_in_2

    # Then the capture. JACK answers each request at a cycle, so connecting it
    # takes seconds at long periods (the stand-in starts about 4 s in at 4,096):
    # a longer capture there keeps a few seconds to judge.
    jack-record -b 65536 -n 4 -t $((6 + period / 1024)) "$dir/capture.wav" >"$dir/record.log" 2>&1 &
    local record_pid=$! record_started=$EPOCHREALTIME
    pids+=("$record_pid")
    wait_for 10 have_port "jack-record-$record_pid:in_4" || { fail "period $period: jack-record did not start"; exec 7>&-; stop_all; return; }
    jack_connect play:out_1 "jack-record-$record_pid:in_1"
    jack_connect play:out_2 "jack-record-$record_pid:in_2"
    jack_connect halvo:audio_out_1 "jack-record-$record_pid:in_3"
    jack_connect halvo:audio_out_2 "jack-record-$record_pid:in_4"

    # The plug-in has been running without its companion (silent, waiting); now
    # the stand-in takes over channels 1 and 2.
    sleep 1
    # Xruns while the clients come up and connect are part of setting up, not of
    # what is judged: that starts with the stand-in.
    local xruns_before
    xruns_before=$(missed_cycles "$dir/jackd.log")
    "${realtime[@]}" "$link" loopback 1 2 >"$dir/standin.log" 2>&1 &
    local standin_pid=$!
    echo "-- the stand-in started $(awk -v a="$record_started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s into the capture"
    pids+=("$standin_pid")

    wait "$record_pid" || true
    # What JACK reported until the capture ended; it reports more as it shuts down.
    local xruns
    xruns=$(( $(missed_cycles "$dir/jackd.log") - xruns_before ))
    # Shut down as a user would: the host first (jalv closes the plug-in and
    # leaves JACK on SIGTERM), then the companion, then JACK.
    local jalv_rc=0
    kill -TERM "$jalv_pid" 2>/dev/null || true
    if ! timeout 10 tail -s 0.1 --pid="$jalv_pid" -f /dev/null; then
        fail "period $period: jalv did not quit"
        kill -KILL "$jalv_pid" 2>/dev/null || true
    fi
    # A jalv that crashed earlier is reported here too.
    wait "$jalv_pid" || jalv_rc=$?
    # jalv leaves with 0 on SIGTERM; a crash while closing the plug-in does not.
    [ "$jalv_rc" -eq 0 ] || fail "period $period: jalv exited with status $jalv_rc"
    exec 7>&-
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    kill "$jackd_pid" 2>/dev/null || true
    stop_all

    if grep -q -i error "$dir/standin.log"; then fail "period $period: stand-in: $(cat "$dir/standin.log")"; fi
    check_log "$dir/jalv.log"
    check_log "$dir/jackd.log"
    local late
    late=$(sed -n 's/.* \([0-9][0-9]*\) late wake-ups.*/\1/p' "$dir/standin.log" | tail -1)
    echo "-- JACK xruns during the capture: $xruns; stand-in: $(grep 'late wake-ups' "$dir/standin.log" || echo 'no report')"
    # What the stand-in did to the delay (its first few lines), for when a capture differs.
    grep -E 'frames of silence|oldest frames|afresh' "$dir/standin.log" | head -6 | sed 's/^/-- /' || true
    if [ "${xruns:-0}" -gt 0 ]; then disturbed="$xruns JACK xruns"; fi
    # A stand-in that did not report did not stop as asked: a fault, not the machine.
    if [ -z "$late" ]; then fail "period $period: the stand-in did not report ($(cat "$dir/standin.log"))"
    elif [ "$late" -gt 0 ]; then disturbed="${disturbed:+$disturbed, }$late late wake-ups of the stand-in"; fi
    return 0
}

# Compares a capture: above the latency from four periods after the first sound.
judge_capture() {
    local period=$1 expect=$2 dir=$3
    if [ "$period" -gt 1024 ]; then
        # Longer periods than the latency: the return of a period cannot be ready
        # within it, so both sides come back one period late, together. The
        # stand-in starts out keeping 1,024 samples in flight, before it has seen
        # a period; the plug-in's first pull then finds too little, and the stand-in
        # drops that surplus once it has watched it over two periods. The judging
        # starts four periods after the first sound.
        "$wavlag" compare "$dir/capture.wav:0,1" "$dir/capture.wav:2,3" --from "onset$((4 * period))" --expect-lag "$expect"
    else
        "$wavlag" compare "$dir/capture.wav:0,1" "$dir/capture.wav:2,3" --from onset0 --expect-lag "$expect"
    fi
}

# A capture in which JACK missed a cycle or the stand-in woke up late shows the
# machine, not the plug-in. Every capture is compared: one that matches passes,
# disturbed or not; one that does not match fails, unless the machine disturbed
# it, and then it is taken again, up to three times in all.
run_period() {
    local period=$1 expect=$2
    echo "== jalv, JACK dummy driver, period $period"
    local attempt dir failed_before
    for attempt in 1 2 3; do
        dir="$work/period-$period"
        [ "$attempt" -gt 1 ] && dir="$work/period-$period-attempt-$attempt"
        failed_before=$failures
        run_capture "$period" "$dir"
        if [ "$failures" -gt "$failed_before" ]; then return 0; fi
        echo "-- output against input, from the first sound returned"
        if judge_capture "$period" "$expect" "$dir"; then
            if [ -n "$disturbed" ]; then echo "-- matched although the machine disturbed it ($disturbed)"; fi
            return 0
        fi
        if [ -z "$disturbed" ]; then
            fail "period $period: output is not the input $expect samples late on both sides, or the samples differ"
            return 0
        fi
        echo "-- attempt $attempt differs and was disturbed by the machine ($disturbed)"
    done
    fail "period $period: all three captures differ and were disturbed by the machine ($disturbed)"
}

# Up to the latency the delay is exactly the latency; above it, one period.
for period in ${HALVO_JALV_PERIODS:-64 256 1024 2048 4096}; do
    if [ "$period" -le 1024 ]; then run_period "$period" 1024; else run_period "$period" "$period"; fi
done

[ "$failures" -eq 0 ] && echo "jalv: all checks passed" || { echo "jalv: $failures failed"; exit 1; }
