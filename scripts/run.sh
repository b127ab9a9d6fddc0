#!/bin/sh
# `make run`: starts build/release/velmo behind-proxy mode (-s) on 127.0.0.1:8080 with its data
# and its velmo.ini in build/run-data. The administrator's password is kept in
# build/run-data/admin-password (mode 0600, made from /dev/urandom on the first run) and handed
# to the server on standard input while its database does not exist yet, so it never shows on
# a command line, in the process list or a log, and a password changed later is not reset by
# the next run.
set -eu
cd "$(dirname "$0")/.."
exe=build/release/velmo
data=build/run-data
umask 077
mkdir -p "$data"
pwfile="$data/admin-password"
if [ ! -s "$pwfile" ]; then
  head -c 18 /dev/urandom | base64 | tr '+/' '-_' > "$pwfile.tmp"
  mv "$pwfile.tmp" "$pwfile"
fi
echo "Velmo on http://127.0.0.1:8080/ - sign in as admin with the password in $(pwd)/$pwfile"
# Media too stays on loopback: without a listen list the server would also listen on, and
# announce, the address it detects.
ini="$data/velmo.ini"
[ -s "$ini" ] || printf '[rtc]\nlisten_announced_ips = 127.0.0.1\n' > "$ini"
if [ -e "$data/velmo.db" ]; then
  exec "$exe" -s -l 127.0.0.1 -p 8080 -d "$data" -c "$ini"
fi
exec "$exe" -s -l 127.0.0.1 -p 8080 -d "$data" -c "$ini" -a - < "$pwfile"
