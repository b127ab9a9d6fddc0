#!/bin/sh
# Runs a Node script of the end-to-end tests (one of this folder such as rooms.mjs, or a path
# such as a browser test's in client/tests or a benchmark's) in namespaces of its own: a network
# that has only loopback, so the server, its media workers, the WebRTC peers and the browsers can
# reach nothing but 127.0.0.1, and a mount namespace.
# usage: run.sh SCRIPT VELMO_EXE [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
script=$1
shift
# A relative path names a file from where it is run, or else one of this folder.
case $script in /*) ;; *) if [ -f "$script" ]; then script="$(pwd)/$script"; else script="$here/$script"; fi ;; esac
# The Node packages of the script's own package; a script outside any (a benchmark) uses this
# folder's library and its packages.
pkg=$(dirname "$script")
while [ "$pkg" != / ] && [ ! -f "$pkg/package.json" ]; do pkg=$(dirname "$pkg"); done
[ -f "$pkg/package.json" ] || pkg=$here
if [ ! -d "$pkg/node_modules" ]; then
  echo "$pkg/node_modules is missing: run 'make test' (or npm ci in $pkg)" >&2
  exit 1
fi
# A mount namespace too: a test may mount a small tmpfs of its own, gone with the namespace.
if [ "$(id -u)" -eq 0 ]; then ns="unshare -nm"; else ns="unshare -rnm"; fi
# shellcheck disable=SC2016
exec $ns sh -c 'ip link set lo up && exec node "$@"' sh "$script" "$@"
