#!/usr/bin/env bash
# Reads the built LV2 bundle with lilv, as an LV2 host would: the plug-in's name,
# two audio inputs and two audio outputs, and no blank preset. lilv lists a
# port's classes in no fixed order, so each port is judged by all of its lines
# together.
set -euo pipefail
bundle_dir=$(cd "$1" && pwd)
uri=$2
out=$(LV2_PATH="$bundle_dir" lv2info "$uri")
echo "$out" | grep -q 'Name: *HALVO HOST$' || { echo "name not found"; echo "$out"; exit 1; }
read -r ins outs < <(echo "$out" | awk '
    function judge() { if (port ~ /#AudioPort/) { ins += (port ~ /#InputPort/); outs += (port ~ /#OutputPort/) } port = "" }
    /^[ \t]*Port [0-9]+:/ { judge(); inPort = 1; next }
    inPort { port = port " " $0 }
    END { judge(); print ins + 0, outs + 0 }')
echo "lv2info: HALVO HOST, $ins audio inputs, $outs audio outputs"
if [ "$ins" -ne 2 ] || [ "$outs" -ne 2 ]; then echo "expected 2 audio inputs and 2 audio outputs"; exit 1; fi

# The one program the other formats have would come out as a preset with an
# empty label: a blank entry in a host's preset menu that changes nothing. The
# LV2 ships no preset.
ttl=("$bundle_dir"/*/*.ttl)
[ -e "${ttl[0]}" ] || { echo "no .ttl files in $bundle_dir"; exit 1; }
if grep -n -E 'rdfs:label ""|pset:Preset' "${ttl[@]}"; then
    echo "a preset, or a resource with an empty label"
    exit 1
fi
