#!/usr/bin/env bash
# The plug-in's modules must never be unloaded: the link's SIGBUS guard stays
# installed for the rest of the process (plugin/ipc/MappingGuard.h). Every shared
# object in the given bundles must carry the NODELETE flag.
set -euo pipefail
found=0
for bundle in "$@"; do
    while IFS= read -r -d '' so; do
        found=$((found + 1))
        if ! readelf -d "$so" | grep -q 'Flags:.*NODELETE'; then
            echo "not marked NODELETE: $so"
            readelf -d "$so" | grep -i flags || true
            exit 1
        fi
        echo "NODELETE: $so"
    done < <(find "$bundle" -name '*.so' -print0)
done
[ "$found" -gt 0 ] || { echo "no shared objects in: $*"; exit 1; }
