#!/usr/bin/env bash
# The editor in a real X window must look exactly like its off-screen rendering.
set -euo pipefail
tool=$1
out=$2
rm -rf "$out"
xvfb-run -a -s "-screen 0 640x480x24" "$tool" "$out"
diff=$(compare -metric AE "$out/offscreen.png" "$out/window.png" null: 2>&1 || true)
echo "pixels differing between the window and the off-screen render: $diff"
[ "$diff" = "0" ]
