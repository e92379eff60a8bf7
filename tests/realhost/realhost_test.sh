#!/usr/bin/env bash
# CTest's entry to the real-host stage: installs the hosts where they are
# missing, then runs one check with a private /dev/shm.
#   realhost_test.sh jalv|ardour ARG...   (the check's own arguments)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/real-hosts-deps.sh"
check=$1; shift
exec "$here/isolated.sh" "$here/${check}_check.sh" "$@"
