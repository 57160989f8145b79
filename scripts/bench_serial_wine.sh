#!/usr/bin/env bash
# The serial benchmark under Wine: for the 32-bit DLL (wine) and the 64-bit
# DLL (wine64), a getM over a socat pseudo-terminal pair (the library on COM7,
# plcsim natively on the pair's other end) against a plain Win32 client with
# blocking ReadFile calls, in one run: the ratio of the medians and the sleeps
# on the serial exchange path. Arguments: ROUNDS EXCHANGES_PER_ROUND (5 200).
# A benchmark, not a test: it prints figures and asserts no time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUELVO_BENCH_BUILD:-$root/build}"
rounds="${1:-5}"
per_round="${2:-200}"

# shellcheck source=setup_debian.sh
source "$root/scripts/setup_debian.sh"
quelvo_packages=(cmake ninja-build g++ g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32 wine64 socat)
quelvo_ensure_packages || echo "bench: some packages could not be installed; going on with what is there" >&2

build_tree() {
  local dir="$1"; shift
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVO_BUILD_TESTS=OFF "$@" >"$dir.cmake.log" 2>&1 \
    || { tail -20 "$dir.cmake.log"; exit 1; }
  ninja -C "$dir" "${targets[@]}" >"$dir.ninja.log" 2>&1 || { tail -30 "$dir.ninja.log"; exit 1; }
}

echo "== Release builds: native plcsim, serial_wine_bench for i686 and x86_64"
targets=(plcsim)
build_tree "$build/bench-serial-native"
targets=(serial_wine_bench)
build_tree "$build/bench-serial-win32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
build_tree "$build/bench-serial-win64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake"

# One arch: its prefix, the COM pairs, plcsim on COM8's pty, the bench on COM7.
run_arch() {
  local arch="$1" tree="$2" prefix="$3"
  (
    quelvo_prepare_wine "$prefix" "$arch" >/dev/null 2>&1
    cd "$tree/bin"
    # shellcheck disable=SC2016
    bash "$root/tests/fx_serial/wine_com_pair.sh" bash -c '
      source "$3"
      peer=$(readlink -f "$WINEPREFIX/dosdevices/com8")
      rm -f plcsim.ready
      "$0" fx --serial "$peer" --no-cell --quiet --port-file "$PWD/plcsim.ready" </dev/null >plcsim.log 2>&1 &
      sim=$!
      # plcsim writes its device to the file once it serves the line.
      if ! wait_for plcsim.ready "$sim" 10; then
        echo "plcsim cannot serve $peer: $(cat plcsim.log)"
        kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null
        exit 1
      fi
      "$WINELOADER" serial_wine_bench.exe COM7 "$1" "$2"
      status=$?
      kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null
      exit $status' "$build/bench-serial-native/bin/plcsim" "$rounds" "$per_round" "$root/scripts/wait_line.sh"
  ) 2>&1 | tr -d '\r' | grep -E '^(serial getM|  [a-z][a-z]|[a-z].*(failed|cannot|gave))'
}

echo "== 32-bit quelvo.dll under wine"
run_arch win32 "$build/bench-serial-win32" "$build/bench-wine-prefix"
echo "== 64-bit quelvo.dll under wine64"
run_arch win64 "$build/bench-serial-win64" "$build/bench-wine64-prefix"
