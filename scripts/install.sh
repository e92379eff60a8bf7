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
# Replaces any earlier copy of a bundle in a plug-in folder.
install_bundle() {
    local bundle=$1 folder=$2
    mkdir -p "$folder"
    rm -rf "$folder/$(basename "$bundle")"
    cp -R "$bundle" "$folder/"
    echo "Installed: $folder/$(basename "$bundle")"
}

if [ "$(uname -s)" = "Darwin" ]; then
    install_bundle "$artefacts/VST3/HALVO HOST.vst3" "$HOME/Library/Audio/Plug-Ins/VST3"
    install_bundle "$artefacts/AU/HALVO HOST.component" "$HOME/Library/Audio/Plug-Ins/Components"
else
    install_bundle "$artefacts/VST3/HALVO HOST.vst3" "$HOME/.vst3"
    install_bundle "$artefacts/LV2/HALVO HOST.lv2" "$HOME/.lv2"
fi
echo "Standalone: $artefacts/Standalone/HALVO HOST"
echo "Link checker: $build/tools/halvo-link"
