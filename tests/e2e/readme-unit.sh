#!/bin/sh
# The README's systemd unit as written, both ways it is meant to run: behind a proxy (its
# ExecStart) and serving HTTPS itself on 443 and 80 (certificate files instead of -s -p 8080).
# Without systemd here, the unit's User= becomes an unprivileged user (nobody) and its
# AmbientCapabilities= what setpriv hands that user; each start is in a loopback-only network
# of its own, so 443 and 80 are free, and must log "Server on:" and stop cleanly.
# usage: readme-unit.sh README VELMO_EXE
set -eu
readme=$1
exe=$2
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to become another user"; exit 0; }
unit=$(sed -n "/<<'UNIT'$/,/^    UNIT$/p" "$readme" | sed '1d;$d' | sed 's/^    //')
[ -n "$unit" ] || fail "no unit in $readme"
printf '%s\n' "$unit" | grep -qx 'User=velmo' || fail "the unit runs as User=velmo"
exec_start=$(printf '%s\n' "$unit" | sed -n 's/^ExecStart=//p')
caps=$(printf '%s\n' "$unit" | sed -n 's/^AmbientCapabilities=//p' | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ \{1,\}/,+/g')
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/srv.key" -out "$dir/srv.pem" \
  -days 2 -subj /CN=velmo.test 2>/dev/null
chmod 644 "$dir/srv.key"

# Runs ExecStart with the unit's paths replaced, as nobody with the unit's capabilities, and
# stops it once it serves. $1: what to drop from the command line, $2: the file's text.
start() {
  data="$dir/data-$4"
  mkdir -p "$data"
  chown 65534:65534 "$data"
  printf '%b' "$2" > "$dir/velmo.ini"
  cmd=$(printf '%s\n' "$exec_start" | sed "s#^/usr/local/bin/velmo#$exe#; s#/var/lib/velmo#$data#; s#/etc/velmo/velmo.ini#$dir/velmo.ini#")
  [ -z "$1" ] || cmd=$(printf '%s\n' "$cmd" | sed "s#$1##")
  ambient=""
  [ -z "$caps" ] || ambient="--inh-caps=+$caps --ambient-caps=+$caps"
  # shellcheck disable=SC2086
  unshare -n sh -c "ip link set lo up; VELMO_ADMIN_PASSWORD=unit-admin-pass-1 setpriv --reuid=65534 --regid=65534 --clear-groups $ambient $cmd > '$dir/log' 2>&1 & pid=\$!
    for i in \$(seq 600); do grep -q 'Server on:' '$dir/log' && break; kill -0 \$pid 2>/dev/null || break; sleep 0.1; done
    kill -TERM \$pid 2>/dev/null; wait \$pid; echo \"exit \$?\" >> '$dir/log'"
  grep -q "Server on: 127.0.0.1:$4" "$dir/log" || { cat "$dir/log" >&2; fail "$3: no \"Server on: 127.0.0.1:$4\""; }
  grep -q '^exit 0$' "$dir/log" || { cat "$dir/log" >&2; fail "$3: not a clean stop"; }
  echo "ok   $3"
}

rtc='[rtc]\nlisten_announced_ips = 127.0.0.1\n'
start '' "$rtc" "behind a proxy" 8080
start ' -s -p 8080' "[main]\nhost = 127.0.0.1\ncert_file = $dir/srv.pem\ncert_key_file = $dir/srv.key\n$rtc" "HTTPS on 443 and 80" 443
grep -q 'HTTP/HTTPS redirect port: 80' "$dir/log" || { cat "$dir/log" >&2; fail "no redirect port 80"; }
