#!/usr/bin/env bash
# Reads the built LV2 bundle with lilv, as an LV2 host would: the plug-in's name
# and two audio inputs and two audio outputs.
set -euo pipefail
bundle_dir=$(cd "$1" && pwd)
uri=$2
out=$(LV2_PATH="$bundle_dir" lv2info "$uri")
echo "$out" | grep -q 'Name: *HALVO HOST$' || { echo "name not found"; echo "$out"; exit 1; }
ins=$(echo "$out" | grep -A1 'Type:.*#AudioPort' | grep -c '#InputPort' || true)
outs=$(echo "$out" | grep -A1 'Type:.*#AudioPort' | grep -c '#OutputPort' || true)
echo "lv2info: HALVO HOST, $ins audio inputs, $outs audio outputs"
[ "$ins" -eq 2 ] && [ "$outs" -eq 2 ]
