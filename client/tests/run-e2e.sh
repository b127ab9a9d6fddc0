#!/bin/sh
# Runs the browser tests in a network namespace of their own that has only loopback, so the
# server and the browser can reach nothing but each other.
# usage: run-e2e.sh VELMO_EXE ARTIFACT_DIR [SCRIPT]   (SCRIPT: a file here, e2e.mjs by default)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
script="$here/${3:-e2e.mjs}"
if [ "$(id -u)" -eq 0 ]; then ns="unshare -n"; else ns="unshare -rn"; fi
# shellcheck disable=SC2016
exec $ns sh -c 'ip link set lo up && exec node "$@"' sh "$script" "$1" "$2"
