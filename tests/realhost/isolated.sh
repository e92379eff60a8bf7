#!/usr/bin/env bash
# Runs a command with a private, empty /dev/shm. Channel objects, the plug-in's
# claim files and JACK's own segments are all named globally in /dev/shm: a real
# host run must neither touch the channels of anything else running on this
# machine (other tests, a real companion) nor be disturbed by them.
#   isolated.sh COMMAND [ARG...]
# The mount is made inside the new namespace only, so it can never cover the
# machine's own /dev/shm.
set -euo pipefail
mount_and_run='mount -t tmpfs -o size=512m,mode=1777 halvo-realhost-shm /dev/shm && exec "$@"'
if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --propagation private sh -c "$mount_and_run" isolated "$@"
fi
# Without root, a user namespace grants the mount.
exec unshare --map-root-user --mount --propagation private sh -c "$mount_and_run" isolated "$@"
