#!/bin/sh
# Chromium below the server in the scheduler's order: in use the members' browsers run on
# their own machines, so on a test machine of two processors they must not starve the server
# and its media workers of the time they would have. Run as root, Chromium would raise its
# own priority again: it goes without the right to.
bin=${VELMO_CHROMIUM_BIN:-/usr/bin/chromium}
if [ "$(id -u)" -eq 0 ]; then
  exec setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice nice -n 10 "$bin" "$@"
fi
exec nice -n 10 "$bin" "$@"
