#!/bin/sh
# Runs the browser tests in a network namespace of their own that has only loopback, so the
# server and the browser can reach nothing but each other.
# usage: run-e2e.sh VELMO_EXE ARTIFACT_DIR
#        run-e2e.sh --script SCRIPT.mjs ARGS...   (another script of this folder, e.g. join-bench.mjs)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
script="$here/e2e.mjs"
if [ "${1:-}" = "--script" ]; then
  script="$here/$2"
  shift 2
fi
if [ "$(id -u)" -eq 0 ]; then ns="unshare -n"; else ns="unshare -rn"; fi
# shellcheck disable=SC2016
exec $ns sh -c 'ip link set lo up && exec node "$@"' sh "$script" "$@"
