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
# whole seconds): keep the build's own times.
cp -r --preserve=timestamps "$vst3" "$HOME/.vst3/"
cp "$(dirname "$script")/halvo-float.preset" "$XDG_CONFIG_HOME/ardour7/export/"
export LV2_PATH="$lv2_dir"
LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -f -v "$HOME/.vst3/$(basename "$vst3")" >"$work/vst3-scan.log" 2>&1 \
    || { echo "FAIL: VST3 scan"; cat "$work/vst3-scan.log"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Debian's Ardour 7.3 sometimes aborts with heap corruption while it closes a
# session, after the work is done and written (with or without any plug-in). A
# step is judged by its own findings and files; one that did not get to its last
# finding is run again.
run_step() {
    local step=$1 format=$2 blk=$3 dir=$4 last=$5
    for attempt in 1 2 3; do
        : >"$dir/$step.report"
        HALVO_STEP=$step HALVO_FORMAT=$format HALVO_SESSION="$dir/session" HALVO_BLOCK=$blk HALVO_OUT="$dir" \
        HALVO_LINK="$link" HALVO_REPORT="$dir/$step.report" \
            timeout 300 ardour7-lua "$script" </dev/null >"$dir/$step.$attempt.log" 2>&1 || true
        pkill_standin "$dir"
        if grep -q "$last" "$dir/$step.report"; then
            check_log "$dir/$step.$attempt.log"
            return 0
        fi
        echo "   ($step attempt $attempt did not finish: $(tail -n 1 "$dir/$step.$attempt.log"))"
        [ "$step" = create ] && rm -rf "$dir/session"
    done
    fail "$format block $blk: $step never finished"
    return 1
}
pkill_standin() { [ -f "$1/standin.pid" ] && kill "$(cat "$1/standin.pid")" 2>/dev/null; rm -f "$1/standin.pid"; return 0; }

# Host lines that point at the plug-in: assertions, crashes in it, errors naming it.
check_log() {
    if grep -n -i -E 'assert|jassert|segmentation|(error|fail|cannot|could not).*(halvo|trym)|(halvo|trym).*(error|fail)' "$1"; then
        fail "$(basename "$1"): host lines that point at the plug-in"
    fi
}

export_file() { ls "$1"/*.wav 2>/dev/null | head -n 1; }

for format in VST3 LV2; do
    for blk in ${HALVO_ARDOUR_BLOCKS:-256 1024 4096}; do
        dir="$work/$format-$blk"
        mkdir -p "$dir"
        echo "== Ardour, $format, block size $blk"
        run_step create "$format" "$blk" "$dir" "^OK saved" || continue
        run_step render "$format" "$blk" "$dir" "^OK render done" || true
        cat "$dir/create.report" "$dir/render.report" | sed 's/^/   /'
        grep -q "^FAIL" "$dir/create.report" "$dir/render.report" && fail "$format block $blk: host findings above"

        dry=$(export_file "$dir/dry")
        [ -n "$dry" ] || { fail "$format block $blk: no dry export"; continue; }
        quiet=$(export_file "$dir/nostandin")
        if [ -n "$quiet" ]; then
            verdict=0
            "$wavlag" peak "$quiet" --max 0 >"$dir/nostandin.peak" || verdict=1
            sed 's/^/   nostandin: /' "$dir/nostandin.peak"
            [ $verdict -eq 0 ] || fail "$format block $blk: export without the companion is not silent"
        else
            fail "$format block $blk: no export without the companion"
        fi
        renders=(wet hostbypass)
        [ "$format" = VST3 ] && renders+=(ownbypass)
        for r in "${renders[@]}"; do
            f=$(export_file "$dir/$r")
            [ -n "$f" ] || { fail "$format block $blk: no $r export"; continue; }
            verdict=0
            "$wavlag" compare "$dry" "$f" --expect-lag 0 >"$dir/$r.compare" || verdict=1
            sed "s/^/   $r: /" "$dir/$r.compare"
            [ $verdict -eq 0 ] || fail "$format block $blk: $r export does not line up with the dry one"
        done
    done
done

[ "$failures" -eq 0 ] && echo "ardour: all checks passed" || { echo "ardour: $failures failed"; exit 1; }
