#!/bin/sh
# Runs a Node script of the rooms tests (rooms.mjs here, or a path such as the join benchmark's) in a network namespace of its own
# that has only loopback, so the server, its media worker and the WebRTC peers can reach
# nothing but 127.0.0.1, and in a mount namespace of its own.
# usage: run.sh SCRIPT VELMO_EXE [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/werift" ]; then
  echo "tests/e2e/node_modules is missing: run 'make test' (or npm ci in tests/e2e)" >&2
  exit 1
fi
script=$1
shift
case $script in /*) ;; *) script="$here/$script" ;; esac
# A mount namespace too: a test may mount a small tmpfs of its own, gone with the namespace.
if [ "$(id -u)" -eq 0 ]; then ns="unshare -nm"; else ns="unshare -rnm"; fi
# shellcheck disable=SC2016
exec $ns sh -c 'ip link set lo up && exec node "$@"' sh "$script" "$@"
