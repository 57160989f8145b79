#!/usr/bin/env bash
# Builds the soak (tests/soak) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it for SECONDS of faults (default 60):
# simulators of the three PLC kinds with faults switched at random, eight
# host threads on links of every family and cell. Prints the soak's figures;
# exits non-zero on a crash, a leak, an undocumented result, a call past its
# deadline, or a link that did not work again.
#   scripts/soak.sh [SECONDS] [--seed N]   (QUELVO_SOAK_BUILD overrides the build directory)
#
# With --serve, the soak of quelvoctl serve instead: four pages open and a
# command a second while plcsim is stopped and started again every 20 s, for
# SECONDS (default 60); it prints each return's reopen time and serve's memory
# and descriptors after each cycle.
#   scripts/soak.sh --serve [SECONDS]
set -uo pipefail
if [[ "${1:-}" == --serve ]]; then
  seconds=${2:-60}
  if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -lt 40 ]]; then
    echo "usage: $0 --serve [SECONDS, at least 40: two cycles]" >&2
    exit 2
  fi
  root=$(cd "$(dirname "$0")/.." && pwd)
  build=${QUELVO_SOAK_BUILD:-$root/build/soak}
  mkdir -p "$build"
  echo "== building quelvoctl and plcsim in $build"
  if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUELVO_SANITIZE=address,undefined >"$build/soak-cmake.log" 2>&1 ||
     ! ninja -C "$build" quelvo quelvoctl plcsim >"$build/soak-ninja.log" 2>&1; then
    tail -20 "$build/soak-ninja.log" "$build/soak-cmake.log" 2>/dev/null
    echo "soak: build failed" >&2
    exit 1
  fi
  ASAN_OPTIONS=detect_leaks=1 timeout --kill-after=10 $((seconds * 2 + 120)) \
    python3 "$root/tests/quelvoctl_serve/serve_soak_test.py" --bin "$build/bin" \
      --labels "$root/tools/plcsim/cell_labels.json" --out "$build/test-output/serve_soak" --seconds "$seconds"
  exit $?
fi
seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -lt 1 ]]; then
  echo "usage: $0 [SECONDS] [--seed N]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUELVO_SOAK_BUILD:-$root/build/soak}
mkdir -p "$build"

echo "== building the soak in $build"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUELVO_SANITIZE=address,undefined >"$build/soak-cmake.log" 2>&1; then
  tail -20 "$build/soak-cmake.log"
  echo "soak: configuration failed" >&2
  exit 1
fi
if ! ninja -C "$build" quelvo_soak >"$build/soak-ninja.log" 2>&1; then
  grep -E "error|FAILED" "$build/soak-ninja.log" | head -20
  echo "soak: build failed" >&2
  exit 1
fi

work="$build/work/soak"
mkdir -p "$work"
cd "$work" || exit 1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  timeout --kill-after=10 $((seconds * 2 + 120)) "$build/bin/quelvo_soak" "$seconds" "$@"
rc=$?
[[ $rc -eq 124 || $rc -eq 137 ]] && echo "soak: did not end in time (a hang)"
exit $rc
