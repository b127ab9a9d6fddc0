#!/bin/sh
# Ensures the cached media worker library exists and prints its directory (lib/, include/).
# Built once, without sanitizers, outside the clone; the key covers the version and its pin
# (fetch.sh), our build file, the flags, the compiler and the Debian libraries it builds
# against, so a change of any of them builds a new entry. Progress goes to stderr.
# Environment: VELMO_CACHE_DIR (default ${XDG_CACHE_HOME:-$HOME/.cache}/velmo), CXX, CC, JOBS.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
ms="$here/third_party/mediasoup"
version=$(sed -n 's/^MS_VERSION=//p' "$ms/fetch.sh")
pin=$(sed -n 's/^MS_INTEGRITY=//p' "$ms/fetch.sh")
cache=${VELMO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmo}
cxx=${CXX:-c++}
cc=${CC:-cc}
build_type=Release
flags="-O2 -DNDEBUG"
debs="libuv1-dev libssl-dev libsrtp2-dev libusrsctp-dev libabsl-dev nlohmann-json3-dev"

key=$( {
  cat "$ms/CMakeLists.txt"
  echo "$version $pin"
  echo "$build_type $flags"
  "$cxx" --version | head -n 1
  "$cc" --version | head -n 1
  # shellcheck disable=SC2086
  dpkg-query -W -f='${Package} ${Version}\n' $debs
} | sha256sum | cut -c1-16)
out="$cache/mediasoup-$version-$key"

if [ -f "$out/.complete" ]; then
  echo "$out"
  exit 0
fi

mkdir -p "$cache"
# One build per key at a time; a second caller waits and then finds it done.
exec 9>"$cache/.mediasoup-$key.lock"
flock 9
if [ ! -f "$out/.complete" ]; then
  start=$(date +%s)
  src="$cache/src/mediasoup-$version"
  if [ "$(cat "$src/.unpacked" 2>/dev/null)" != "$pin" ]; then
    "$ms/fetch.sh" "$src" "$cache/dl"
    echo "$pin" > "$src/.unpacked"
  fi
  bld="$cache/build-$key"
  rm -rf "$bld" "$out.tmp"
  echo "Building the media worker $version into $out" >&2
  cmake -S "$ms" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=$build_type \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_FLAGS_RELEASE="$flags" -DCMAKE_C_FLAGS_RELEASE="$flags" \
    -DMEDIASOUP_SOURCE_DIR="$src/worker" -DCMAKE_INSTALL_PREFIX="$out.tmp" >&2
  cmake --build "$bld" -j "${JOBS:-$(nproc)}" >&2
  cmake --install "$bld" >&2
  touch "$out.tmp/.complete"
  rm -rf "$out"
  mv "$out.tmp" "$out"
  rm -rf "$bld"
  echo "Media worker built in $(( $(date +%s) - start ))s" >&2
fi
echo "$out"
