#!/usr/bin/env bash
# Installs what is missing, builds the plug-in and puts the VST3 and LV2 bundles
# where hosts look for them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"

"$root/scripts/deps.sh"

# ccache keys on paths relative to the checkout, so a fresh clone in another
# folder reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCHMARKS=OFF
cmake --build "$build" --target HalvoHost_All halvo-link

artefacts="$build/HalvoHost_artefacts/Release"
if [ "$(uname -s)" = "Darwin" ]; then
    vst3_dir="$HOME/Library/Audio/Plug-Ins/VST3"
    au_dir="$HOME/Library/Audio/Plug-Ins/Components"
    mkdir -p "$vst3_dir" "$au_dir"
    rm -rf "$vst3_dir/HALVO HOST.vst3" "$au_dir/HALVO HOST.component"
    cp -R "$artefacts/VST3/HALVO HOST.vst3" "$vst3_dir/"
    cp -R "$artefacts/AU/HALVO HOST.component" "$au_dir/"
    echo "Installed: $vst3_dir/HALVO HOST.vst3"
    echo "Installed: $au_dir/HALVO HOST.component"
else
    vst3_dir="$HOME/.vst3"
    lv2_dir="$HOME/.lv2"
    mkdir -p "$vst3_dir" "$lv2_dir"
    rm -rf "$vst3_dir/HALVO HOST.vst3" "$lv2_dir/HALVO HOST.lv2"
    cp -R "$artefacts/VST3/HALVO HOST.vst3" "$vst3_dir/"
    cp -R "$artefacts/LV2/HALVO HOST.lv2" "$lv2_dir/"
    echo "Installed: $vst3_dir/HALVO HOST.vst3"
    echo "Installed: $lv2_dir/HALVO HOST.lv2"
fi
echo "Standalone: $artefacts/Standalone/HALVO HOST"
echo "Link checker: $build/tools/halvo-link"
