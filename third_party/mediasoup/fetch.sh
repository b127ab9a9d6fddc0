#!/bin/sh
# Fetches the pinned media worker package from the npm registry and unpacks it into DEST
# (DEST/worker/... afterwards). The tarball must match the pinned integrity hash; nothing
# from the package is run. Usage: fetch.sh DEST [TARBALL_CACHE_DIR]
set -eu
MS_VERSION=3.9.9
MS_INTEGRITY=sha512-oQdylSKmqzeXacQZNCGw0IkLQtZHJXP4KxwfIIu+g3shqby/dti2BUw3RcBle5f5PGdSobn8sbUwNUgVp71Nog==

mkdir -p "$(dirname "$1")" "${2:-$(dirname "$1")}"
dest=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dl=$(cd "${2:-$(dirname "$1")}" && pwd)
tgz="$dl/mediasoup-$MS_VERSION.tgz"

integrity() { echo "sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)"; }

if [ ! -f "$tgz" ] || [ "$(integrity "$tgz")" != "$MS_INTEGRITY" ]; then
  tmp=$(mktemp -d "$dl/pack.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  # A registry spec is only downloaded by npm pack; --ignore-scripts keeps it that way.
  (cd "$tmp" && npm pack "mediasoup@$MS_VERSION" --ignore-scripts --loglevel=error --pack-destination "$tmp" >/dev/null)
  got=$(integrity "$tmp/mediasoup-$MS_VERSION.tgz")
  if [ "$got" != "$MS_INTEGRITY" ]; then
    echo "fetch.sh: mediasoup-$MS_VERSION.tgz has $got, expected $MS_INTEGRITY" >&2
    exit 1
  fi
  mv "$tmp/mediasoup-$MS_VERSION.tgz" "$tgz"
fi

rm -rf "$dest.tmp"
mkdir -p "$dest.tmp"
tar -xzf "$tgz" -C "$dest.tmp" --strip-components=1 --no-same-owner package/worker
rm -rf "$dest"
mv "$dest.tmp" "$dest"
