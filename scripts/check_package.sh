#!/usr/bin/env bash
# Installs quelvo into a scratch prefix, builds the example host against the
# installed package (find_package(quelvo)), runs it against plcsim, and checks
# the .deb and, with the cross builds, the Windows ZIPs of both architectures
# and the example host built against each, under wine and wine64.
#   scripts/check_package.sh NATIVE_BUILD_DIR [WIN32_BUILD_DIR [WIN64_BUILD_DIR]]
# The 64-bit host runs in the win64 prefix named by QUELVO_WINE64_PREFIX.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native="$1"
win32="${2:-}"
win64="${3:-}"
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

# check_windows_zip BUILD_DIR ZIP_ARCH TOOLCHAIN OBJDUMP_FORMAT LOADER [PREFIX]
check_windows_zip() {
  local dir="$1" arch="$2" toolchain="$3" format="$4" loader="$5" prefix="${6:-${WINEPREFIX:-}}"
  echo "-- the Windows ZIP, $arch"
  (cd "$dir" && cpack -G ZIP >/dev/null)
  local zip
  zip=$(ls "$dir"/quelvo-*-"$arch".zip | head -1)
  local listing
  listing=$(unzip -l "$zip")
  for f in bin/quelvo.dll lib/libquelvo.dll.a lib/quelvo.def include/quelvo.h bin/quelvoctl.exe; do
    grep -q "$f" <<<"$listing" || { echo "not in the ZIP: $f"; exit 1; }
  done
  unzip -q "$zip" -d "$work/pkg-$arch"
  local top
  top=$(ls -d "$work/pkg-$arch"/*/ | head -1)
  x86_64-w64-mingw32-objdump -f "$top/bin/quelvo.dll" | grep -q "file format $format" \
    || { echo "$arch ZIP: bin/quelvo.dll is not $format"; exit 1; }
  echo "   $(basename "$zip")"
  echo "-- the example host for Windows, built against the $arch ZIP, run under $(basename "$loader")"
  cmake -S "$root/examples/cell_host" -B "$work/host-$arch" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DCMAKE_PREFIX_PATH="$top" >/dev/null
  ninja -C "$work/host-$arch" >/dev/null
  cp "$top/bin/quelvo.dll" "$work/host-$arch/"
  (cd "$work/host-$arch" && WINEPREFIX="$prefix" WINEARCH="$arch" WINELOADER="$loader" "$loader" cell_host.exe fx5u \
     "127.0.0.1:$(cat "$work/port")" >"$work/host-$arch.out" 2>&1) || { cat "$work/host-$arch.out"; exit 1; }
  grep -q '^status flags:' <(tr -d '\r' <"$work/host-$arch.out") || { cat "$work/host-$arch.out"; exit 1; }
  echo "-- the $arch ZIP's quelvoctl.exe serve, with nothing but the ZIP's own files and Windows' DLLs"
  local imports
  imports=$(x86_64-w64-mingw32-objdump -p "$top/bin/quelvoctl.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
  for dll in $imports; do
    case "$dll" in kernel32.dll|msvcrt.dll|ws2_32.dll|mswsock.dll|advapi32.dll) ;;
      *) echo "$arch ZIP: quelvoctl.exe needs $dll"; exit 1 ;;
    esac
  done
  rm -f "$work/serve-$arch.url"
  (cd "$work" && exec env WINEPREFIX="$prefix" WINEARCH="$arch" WINELOADER="$loader" "$loader" \
     "$top/bin/quelvoctl.exe" --type fx5u --address "127.0.0.1:$(cat "$work/port")" serve --listen 127.0.0.1:0 \
     --url-file "Z:$work/serve-$arch.url" >"$work/serve-$arch.out" 2>&1) &
  local serve_pid=$!
  for _ in $(seq 600); do [[ -s "$work/serve-$arch.url" ]] && break; sleep 0.1; done
  local url
  url=$(tr -d '\r\n' <"$work/serve-$arch.url" 2>/dev/null)
  python3 - "$url" <<'PY' || { kill -INT "$serve_pid"; cat "$work/serve-$arch.out"; exit 1; }
import json, sys, urllib.request
base = sys.argv[1].split("?", 1)[0]
page = urllib.request.urlopen(base, timeout=10).read().decode()
config = json.load(urllib.request.urlopen(base + "api/config", timeout=10))
assert "</html>" in page and config["kind"] == "fx5u", config
PY
  # Ctrl-C, as Wine hands SIGINT to a Windows program.
  kill -INT "$serve_pid"
  wait "$serve_pid" || { echo "$arch ZIP: quelvoctl.exe serve did not stop with exit code 0"; cat "$work/serve-$arch.out"; exit 1; }
  echo "   quelvoctl.exe serve answered on ${url%%\?*} and stopped on Ctrl-C"
}

if [[ -n "$win32" ]]; then
  check_windows_zip "$win32" win32 mingw-i686.cmake pei-i386 /usr/lib/wine/wine
fi
if [[ -n "$win64" ]]; then
  check_windows_zip "$win64" win64 mingw-x86_64.cmake pei-x86-64 /usr/lib/wine/wine64 "${QUELVO_WINE64_PREFIX:-}"
fi
echo "package checks passed"
