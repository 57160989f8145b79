#!/usr/bin/env bash
# Builds a Release tree (build/bench) and runs the exchange benchmark: time per
# exchange against the raw floor and libmodbus, scaling over links against a
# 2 ms peer and flat out, system calls (strace) and heap allocations per
# exchange, the 32-bit DLL under Wine against raw Winsock (a mingw-w64 tree in
# build/bench-win32), and the goals, as one report. Arguments go to
# quelvo_bench (--quick, --help, ...). QUELVO_BENCH_BUILD names another build
# directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUELVO_BENCH_BUILD:-$root/build/bench}"

# shellcheck source=setup_debian.sh
source "$root/scripts/setup_debian.sh"
# Only what the benchmark needs; libmodbus is optional to the build but not to the comparison.
quelvo_packages=(cmake ninja-build g++ pkg-config libmodbus-dev strace g++-mingw-w64-i686 wine wine32
  libboost-dev nlohmann-json3-dev libmosquitto-dev mosquitto python3-paho-mqtt)
quelvo_ensure_packages || echo "bench: some packages could not be installed; going on with what is there" >&2

mkdir -p "$build"
echo "== Release build in $build"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVO_BUILD_TESTS=OFF \
     >"$build/cmake.log" 2>&1; then
  tail -20 "$build/cmake.log"
  exit 1
fi
if ! ninja -C "$build" quelvo_bench quelvo_outage_bench quelvo quelvoctl plcsim >"$build/ninja.log" 2>&1; then
  tail -30 "$build/ninja.log"
  exit 1
fi

# The DLL and its Wine client; without them the Wine figure is reported as not measured.
win32="${build}-win32"
wine_args=()
mkdir -p "$win32"
echo "== 32-bit DLL and its Wine client in $win32"
if cmake -S "$root" -B "$win32" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVO_BUILD_TESTS=OFF \
     -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >"$win32/cmake.log" 2>&1 &&
   ninja -C "$win32" quelvo_wine_bench >"$win32/ninja.log" 2>&1; then
  quelvo_prepare_wine "$win32/wine-prefix"
  wine_args=(--wine-client "$win32/bin/quelvo_wine_bench.exe")
else
  echo "bench: the Windows build failed (see $win32/*.log); no Wine figure" >&2
fi

# A directory of its own: a failed exchange would write the library's log there.
mkdir -p "$build/run"
cd "$build/run"
echo "== quelvo_bench ${wine_args[*]} $*"
status=0
"$build/bin/quelvo_bench" "${wine_args[@]}" "$@" || status=$?
# The outage: 1,000 and 2,000 silent links timing out at once, in a directory of its own.
mkdir -p "$build/run-outage"
(cd "$build/run-outage" && "$build/bin/quelvo_outage_bench") || status=$((status == 0 ? 1 : status))
# A line of cells on the broker: 50 and 500 simulated cells through one bridge --cells and one mosquitto.
echo "== bridge: 50 and 500 cells through one bridge --cells and one mosquitto"
mkdir -p "$build/run-bridge"
(cd "$build/run-bridge" && /usr/bin/python3 "$root/bench/bridge_bench.py" --bin "$build/bin" --mosquitto /usr/sbin/mosquitto) ||
  status=$((status == 0 ? 1 : status))
exit "$status"
