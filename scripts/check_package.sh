#!/usr/bin/env bash
# Installs quelvo into a scratch prefix, builds the example host against the
# installed package (find_package(quelvo)), runs it against plcsim, and checks
# the .deb and, with a cross build, the Windows ZIP and its example under Wine.
#   scripts/check_package.sh NATIVE_BUILD_DIR [WIN32_BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native="$1"
win32="${2:-}"
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [[ -n "$sim_pid" ]] && kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_sim() {
  "$native/bin/plcsim" fx5u --port 0 --port-file "$work/port" --quiet </dev/null >"$work/plcsim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
  [[ -s "$work/port" ]] || { echo "plcsim did not start"; exit 1; }
}

echo "-- install into a scratch prefix"
cmake --install "$native" --prefix "$work/prefix" >/dev/null
for f in include/quelvo.h lib/libquelvo.so lib/quelvo.def lib/pkgconfig/quelvo.pc lib/cmake/quelvo/quelvoConfig.cmake \
         bin/quelvoctl bin/plcsim; do
  [[ -e "$work/prefix/$f" ]] || { echo "not installed: $f"; exit 1; }
done
pkg-config --with-path="$work/prefix/lib/pkgconfig" --libs quelvo | grep -q -- '-lquelvo'

echo "-- the example host, built against the installed package"
cmake -S "$root/examples/cell_host" -B "$work/host" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
ninja -C "$work/host" >/dev/null
start_sim
LD_LIBRARY_PATH="$work/prefix/lib" "$work/host/cell_host" fx5u "127.0.0.1:$(cat "$work/port")" >"$work/host.out"
grep -q '^status flags:' "$work/host.out" || { cat "$work/host.out"; exit 1; }

echo "-- the Debian package"
(cd "$native" && cpack -G DEB >/dev/null)
deb=$(ls "$native"/quelvo_*.deb | head -1)
contents=$(dpkg-deb -c "$deb")
for f in lib/libquelvo.so include/quelvo.h lib/cmake/quelvo/quelvoConfig.cmake lib/pkgconfig/quelvo.pc bin/quelvoctl; do
  grep -q "$f" <<<"$contents" || { echo "not in the .deb: $f"; exit 1; }
done
echo "   $(basename "$deb")"

if [[ -n "$win32" ]]; then
  echo "-- the Windows ZIP"
  (cd "$win32" && cpack -G ZIP >/dev/null)
  zip=$(ls "$win32"/quelvo-*-win32.zip | head -1)
  listing=$(unzip -l "$zip")
  for f in bin/quelvo.dll lib/libquelvo.dll.a lib/quelvo.def include/quelvo.h bin/quelvoctl.exe; do
    grep -q "$f" <<<"$listing" || { echo "not in the ZIP: $f"; exit 1; }
  done
  echo "   $(basename "$zip")"
  echo "-- the example host for Windows, built against the ZIP, run under Wine"
  unzip -q "$zip" -d "$work/winpkg"
  winprefix=$(ls -d "$work"/winpkg/*/ | head -1)
  cmake -S "$root/examples/cell_host" -B "$work/winhost" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_PREFIX_PATH="$winprefix" >/dev/null
  ninja -C "$work/winhost" >/dev/null
  cp "$winprefix/bin/quelvo.dll" "$work/winhost/"
  (cd "$work/winhost" && wine cell_host.exe fx5u "127.0.0.1:$(cat "$work/port")" >"$work/winhost.out" 2>&1) \
    || { cat "$work/winhost.out"; exit 1; }
  grep -q '^status flags:' <(tr -d '\r' <"$work/winhost.out") || { cat "$work/winhost.out"; exit 1; }
fi
echo "package checks passed"
