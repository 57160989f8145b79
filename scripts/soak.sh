#!/usr/bin/env bash
# Builds the soak (tests/soak) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it for SECONDS of faults (default 60):
# simulators of the three PLC kinds with faults switched at random, eight
# host threads on links of every family and cell. Prints the soak's figures;
# exits non-zero on a crash, a leak, an undocumented result, a call past its
# deadline, or a link that did not work again.
#   scripts/soak.sh [SECONDS] [--seed N]   (QUELVO_SOAK_BUILD overrides the build directory)
set -uo pipefail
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
