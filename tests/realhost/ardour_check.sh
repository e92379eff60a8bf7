#!/usr/bin/env bash
# The VST3 and LV2 builds in a real DAW, Ardour 7, headless: found by name,
# inserted, described as a host sees them, saved and reloaded, and rendered
# offline at several block sizes. Guards against a host compensating a latency
# that the audio does not have (an export through the plug-in that does not line
# up sample for sample with the export without it), against bypass, the host's
# or the plug-in's own, changing the timing, against a render without the
# companion failing or sounding, and against host log lines naming the plug-in.
#
#   ardour_check.sh VST3_BUNDLE LV2_BUNDLE_DIR HALVO_LINK WAVLAG LUA_SCRIPT WORK_DIR
# Run it through isolated.sh: it uses the channel objects 1 and 2.
set -euo pipefail
vst3=$(cd "$1" && pwd) lv2_dir=$(cd "$2" && pwd)
link=$3 wavlag=$4 script=$5 work=$6
rm -rf "$work" && mkdir -p "$work"

# Ardour keeps its configuration and plug-in index under the home folder: a
# private one, so that nothing of the user's is read or changed.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME/.vst3" "$XDG_CONFIG_HOME/ardour7/export"
# Ardour takes the index as outdated unless the module is older than it (in
# whole seconds), and a build can finish within the second of the scan: the copy
# is dated a minute back.
cp -r "$vst3" "$HOME/.vst3/"
find "$HOME/.vst3" -exec touch -h -d "@$(( $(date +%s) - 60 ))" {} +
cp "$(dirname "$script")/halvo-float.preset" "$XDG_CONFIG_HOME/ardour7/export/"
export LV2_PATH="$lv2_dir"
LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -f -v "$HOME/.vst3/$(basename "$vst3")" >"$work/vst3-scan.log" 2>&1 \
    || { echo "FAIL: VST3 scan"; cat "$work/vst3-scan.log"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Debian's Ardour 7.3 now and then corrupts its own heap around an export, with
# its own ACE Delay on the track as well as ours, and with no plug-in at all: it
# aborts, crashes or hangs in free(). Each step is one Ardour process with at most one
# export, judged by its own findings and files; a step whose Ardour died or hung
# before its last finding, without a failed finding or a script error, is run
# again. Every attempt's log is searched for lines naming the plug-in.
ATTEMPTS=${HALVO_ARDOUR_ATTEMPTS:-6}
retries=0 processes=0 deaths=0
run_step() {
    local step=$1 format=$2 blk=$3 dir=$4 last=$5 render=${6:-}
    local name=$step${render:+-$render} rc finished
    for attempt in $(seq "$ATTEMPTS"); do
        : >"$dir/$name.report"
        # Every attempt starts without channel objects: a stand-in killed with its
        # Ardour leaves a heartbeat behind, which a fresh instance would take for
        # a companion that has gone quiet.
        rm -f /dev/shm/TrymLive_Ch*
        # A step that saves starts again from what it was given.
        case $step in
            record) rm -rf "$dir/session" ;;
            insert) rm -rf "$dir/session" && cp -r "$dir/../session" "$dir/session" ;;
        esac
        HALVO_STEP=$step HALVO_RENDER=$render HALVO_FORMAT=$format HALVO_SESSION="$dir/session" HALVO_BLOCK=$blk \
        HALVO_OUT="$dir" HALVO_LINK="$link" HALVO_REPORT="$dir/$name.report" \
            timeout -k 10 60 ardour7-lua "$script" </dev/null >"$dir/$name.$attempt.log" 2>&1 && rc=0 || rc=$?
        pkill_standin "$dir"
        processes=$((processes + 1))
        [ "$rc" -eq 0 ] || deaths=$((deaths + 1))
        finished=0
        grep -q "$last" "$dir/$name.report" && finished=1
        # In an attempt that did not finish, only lines that name the plug-in count.
        if [ $finished -eq 1 ]; then check_log "$dir/$name.$attempt.log"; else check_log "$dir/$name.$attempt.log" named; fi
        if grep -q "^FAIL" "$dir/$name.report"; then
            sed 's/^/   /' "$dir/$name.report"
            fail "$format block $blk: $name: host findings above"
            return 1
        fi
        if [ $finished -eq 1 ]; then
            sed 's/^/   /' "$dir/$name.report"
            [ "$rc" -eq 0 ] || echo "   ($name: Ardour exited with status $rc after its last finding)"
            return 0
        fi
        if grep -q -E 'LuaException|stack traceback|\.lua:[0-9]+:' "$dir/$name.$attempt.log"; then
            sed 's/^/   /' "$dir/$name.report"
            tail -n 20 "$dir/$name.$attempt.log"
            fail "$format block $blk: $name: script error"
            return 1
        fi
        retries=$((retries + 1))
        echo "   ($name attempt $attempt: Ardour exited with status $rc before its last finding: $(tail -n 1 "$dir/$name.$attempt.log"))"
    done
    sed 's/^/   /' "$dir/$name.report"
    fail "$format block $blk: $name never finished"
    return 1
}
pkill_standin() { [ -f "$1/standin.pid" ] && kill "$(cat "$1/standin.pid")" 2>/dev/null; rm -f "$1/standin.pid"; return 0; }

# Host lines that point at the plug-in: assertions, crashes in it, errors naming
# it. glibc reports Ardour's own heap fault as a "malloc assertion failure",
# even with no plug-in on the track: that line is Ardour's, not ours.
check_log() {
    local pattern='JUCE Assertion|(error|fail|cannot|could not).*(halvo|trym)|(halvo|trym).*(error|fail)'
    [ "${2:-}" = named ] || pattern="assert|segmentation|$pattern"
    if grep -n -i -E "$pattern" "$1" | grep -v -i 'Fatal glibc error'; then
        fail "$(basename "$1"): host lines that point at the plug-in"
    fi
}
check_log "$work/vst3-scan.log"

export_file() { ls "$1"/*.wav 2>/dev/null | head -n 1 || true; }

for blk in ${HALVO_ARDOUR_BLOCKS:-256 1024 4096}; do
    # One recording and its export without the plug-in per block size, shared by
    # both formats.
    base="$work/block-$blk"
    mkdir -p "$base"
    echo "== Ardour, block size $blk: recording and the export without the plug-in"
    run_step record - "$blk" "$base" "^OK saved" || continue
    run_step dry - "$blk" "$base" "^OK export dry completed" || continue
    dry=$(export_file "$base/dry")
    [ -n "$dry" ] || { fail "block $blk: no dry export"; continue; }
    # The wet exports come back with their sides crossed, which only shows if
    # the two sides of the take differ.
    sides=0
    "$wavlag" compare "$dry:0" "$dry:1" --from 46000 --expect-lag 0 >/dev/null || sides=$?
    [ "$sides" -eq 1 ] || fail "block $blk: the take's two sides are the same, or the dry export cannot be read"

    for format in VST3 LV2; do
        dir="$base/$format"
        rm -rf "$dir" && mkdir -p "$dir"
        echo "== Ardour, $format, block size $blk"
        run_step insert "$format" "$blk" "$dir" "^OK saved" || continue
        for r in restored nostandin wet hostbypass ownbypass; do
            run_step render "$format" "$blk" "$dir" "^OK export $r completed" "$r" || continue
            f=$(export_file "$dir/$r")
            [ -n "$f" ] || { fail "$format block $blk: no $r export"; continue; }
            verdict=0
            if [ "$r" = nostandin ]; then
                "$wavlag" peak "$f" --max 0 >"$dir/$r.peak" || verdict=1
                sed "s/^/   $r: /" "$dir/$r.peak"
                [ $verdict -eq 0 ] || fail "$format block $blk: export without the companion is not silent"
            else
                # Compared from just before the take, as silence matches at any lag;
                # what comes before it must be silence. The stand-in crosses the
                # sides; a bypass, the host's or the plug-in's, must not.
                ref=$dry
                [ "$r" = wet ] && ref="$dry:1,0"
                "$wavlag" compare "$ref" "$f" --from 46000 --expect-lag 0 --same-length >"$dir/$r.compare" || verdict=1
                "$wavlag" peak "$f" --to 46000 --max 0 >>"$dir/$r.compare" || verdict=1
                sed "s/^/   $r: /" "$dir/$r.compare"
                [ $verdict -eq 0 ] || fail "$format block $blk: $r export does not line up with the dry one"
            fi
        done
    done
done

echo "ardour: $processes Ardour processes, $deaths died or hung; $retries of them before their last finding, and run again"
# Ardour's own heap fault strikes some runs; a plug-in that brought Ardour down
# on every load or unload would show as most of them.
[ $((deaths * 2)) -le "$processes" ] || fail "Ardour died in more than half of its runs: look for the plug-in in the logs above"
[ "$failures" -eq 0 ] && echo "ardour: all checks passed" || { echo "ardour: $failures failed"; exit 1; }
