#!/bin/sh
# Runs a Node script of the end-to-end tests (one of this folder such as rooms.mjs, or a path
# such as a browser test's in client/tests or a benchmark's) in namespaces of its own: a network
# that has only loopback, so the server, its media workers, the WebRTC peers and the browsers can
# reach nothing but 127.0.0.1, and a mount namespace.
# Nothing of a run may even try to leave the machine (a name lookup is traffic too): the network
# has a route off it, into an interface without addresses, and a firewall that refuses and notes
# every packet for elsewhere (and for a resolver on loopback); the run fails when any was tried.
# usage: run.sh SCRIPT VELMO_EXE [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = --inside ]; then
  shift
  ip link set lo up
  ip link add offhost type veth peer name offhost1
  for l in offhost offhost1; do
    ip link set "$l" addrgenmode none
    ip link set "$l" up
  done
  ip route add default dev offhost
  ip -6 route add default dev offhost
  # The system's resolvers that listen on loopback: a lookup through them counts as well.
  dns=""
  for a in $(sed -n 's/^[[:space:]]*nameserver[[:space:]]\{1,\}\([^[:space:]%]*\).*/\1/p' /etc/resolv.conf 2>/dev/null); do
    case $a in
      127.*) dns="$dns ip daddr $a meta l4proto { tcp, udp } th dport 53 update @seen4 { ip daddr . meta l4proto . th dport } counter reject;" ;;
      ::1) dns="$dns ip6 daddr ::1 meta l4proto { tcp, udp } th dport 53 update @seen6 { ip6 daddr . meta l4proto . th dport } counter reject;" ;;
    esac
  done
  nft -f - <<NFT
table inet offhost {
  set seen4 { type ipv4_addr . inet_proto . inet_service; flags dynamic; }
  set seen6 { type ipv6_addr . inet_proto . inet_service; flags dynamic; }
  chain out {
    type filter hook output priority -10; policy accept;
    $dns
    ip daddr != 127.0.0.0/8 update @seen4 { ip daddr . meta l4proto . th dport } counter reject
    ip6 daddr != ::1 update @seen6 { ip6 daddr . meta l4proto . th dport } counter reject
  }
}
NFT
  rc=0
  node "$@" || rc=$?
  tried=$(nft list table inet offhost | sed -n '/elements = {/,/}/p' | sed 's/.*elements = {//; s/}.*//; s/,/\n/g' | sed 's/^[[:space:]]*//; s/[[:space:]]*$//' | grep . || true)
  if [ -n "$tried" ]; then
    echo "run.sh: the run tried to reach off the machine (address . protocol . port):" >&2
    echo "$tried" | sed 's/^/  /' >&2
    [ "$rc" -ne 0 ] || rc=1
  fi
  exit "$rc"
fi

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
exec $ns "$here/run.sh" --inside "$script" "$@"
