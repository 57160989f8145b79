#!/usr/bin/env bash
# Builds libmosquitto, the MQTT client library of quelvoctl's bridge, for both
# MinGW targets from Debian's own source package (apt-get source, after a
# deb-src line), into BUILD/mosquitto/{win32,win64}; nothing of it enters the
# repository. The library alone, static, and without TLS: Debian has no
# OpenSSL for MinGW, so quelvoctl.exe speaks mqtt:// only.
# Usage: scripts/build_mosquitto_mingw.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(mkdir -p "$1" && cd "$1" && pwd)"
out="$build/mosquitto"

done_marker="$out/.built"
[[ -f "$done_marker" ]] && exit 0

# apt-get source needs source lines: those of the suites and the mirror the
# machine installs from (deb822 debian.sources, or one-line sources.list), so
# that the version installed there is found whatever the release or mirror.
if ! apt-cache showsrc mosquitto 2>/dev/null | grep -q '^Package: mosquitto$'; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  # Written whole and moved into place: apt never reads half a file. The
  # draft's name is this build's own (two builds may write at once), and apt
  # passes over a name that ends in .dpkg-tmp without a word.
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    list=/etc/apt/sources.list.d/quelvo-deb-src.sources
    draft="$list.$$.dpkg-tmp"
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$draft" >/dev/null
  else
    list=/etc/apt/sources.list.d/quelvo-deb-src.list
    draft="$list.$$.dpkg-tmp"
    grep -hE '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee "$draft" >/dev/null
  fi
  $sudo mv -f "$draft" "$list"
  # Another apt (an install, a second build) may hold the lists' lock a while.
  for try in 1 2 3 4 5 6 7 8 9 10; do
    $sudo apt-get -o DPkg::Lock::Timeout=60 update -qq && break
    [[ $try -eq 10 ]] && { echo "build_mosquitto_mingw.sh: apt-get update failed" >&2; exit 1; }
    sleep 6
  done
fi

# The same version as the libmosquitto-dev the Linux build uses.
version=$(dpkg-query -W -f='${source:Version}' libmosquitto-dev)
mkdir -p "$out/source"
if [[ ! -f "$out/source/CMakeLists.txt" ]]; then
  rm -rf "$out/fetch" && mkdir -p "$out/fetch"
  (cd "$out/fetch" && apt-get source -qq "mosquitto=$version" >/dev/null)
  rm -rf "$out/source"
  mv "$out/fetch"/mosquitto-*/ "$out/source"
  rm -rf "$out/fetch"
fi

for arch in win32 win64; do
  toolchain="$root/cmake/mingw-i686.cmake"
  [[ $arch == win64 ]] && toolchain="$root/cmake/mingw-x86_64.cmake"
  cmake -S "$out/source" -B "$out/build-$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$out/$arch" \
    -DWITH_TLS=OFF -DWITH_TLS_PSK=OFF -DWITH_CJSON=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF \
    -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF -DWITH_STATIC_LIBRARIES=ON -DWITH_SHARED_LIBRARIES=OFF \
    -DWITH_THREADING=ON -DWITH_SRV=OFF >"$out/build-$arch.log" 2>&1 ||
    { tail -30 "$out/build-$arch.log"; exit 1; }
  ninja -C "$out/build-$arch" -j4 libmosquitto_static >>"$out/build-$arch.log" 2>&1 ||
    { tail -30 "$out/build-$arch.log"; exit 1; }
  mkdir -p "$out/$arch/include" "$out/$arch/lib"
  cp "$out/source/include/mosquitto.h" "$out/source/include/mqtt_protocol.h" "$out/$arch/include/"
  cp "$out/build-$arch/lib/libmosquitto_static.a" "$out/$arch/lib/libmosquitto.a"
done
touch "$done_marker"
