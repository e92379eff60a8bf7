#!/usr/bin/env bash
# Runs a command with a private, empty /dev/shm. Channel objects, the plug-in's
# claim files and JACK's own segments are all named globally in /dev/shm: a real
# host run must neither touch the channels of anything else running on this
# machine (other tests, a real companion) nor be disturbed by them.
#   isolated.sh COMMAND [ARG...]
set -euo pipefail
if [ "${HALVO_SHM_ISOLATED:-}" != "1" ]; then
    export HALVO_SHM_ISOLATED=1
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare --mount --propagation private "$0" "$@"
    fi
    # Without root, a user namespace grants the mount.
    exec unshare --map-root-user --mount --propagation private "$0" "$@"
fi
mount -t tmpfs -o size=512m,mode=1777 halvo-realhost-shm /dev/shm
exec "$@"
