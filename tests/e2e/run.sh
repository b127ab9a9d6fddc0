#!/bin/sh
# Runs the rooms end-to-end tests in a network namespace of their own that has only loopback,
# so the server, its media worker and the WebRTC peers can reach nothing but 127.0.0.1.
# usage: run.sh VELMO_EXE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/werift" ]; then
  echo "tests/e2e/node_modules is missing: run 'make test' (or npm ci in tests/e2e)" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then ns="unshare -n"; else ns="unshare -rn"; fi
# shellcheck disable=SC2016
exec $ns sh -c 'ip link set lo up && exec node "$@"' sh "$here/rooms.mjs" "$@"
