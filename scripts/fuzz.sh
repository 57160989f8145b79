#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each of them for SECONDS (default 20),
# all at once. Prints the executions per harness; exits non-zero on a finding
# (crash, leak, hang, model mismatch) or when nothing could be run. The inputs
# of past findings in fuzz/regressions/HARNESS/ are replayed first.
# A longer run is the same command with a larger number; the corpus each
# harness grows is kept in the build directory (build/fuzz) and reused by the
# next run.
#   scripts/fuzz.sh [SECONDS]      (QUELVO_FUZZ_BUILD overrides the build directory)
set -uo pipefail
seconds=${1:-20}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -lt 1 ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUELVO_FUZZ_BUILD:-$root/build/fuzz}

# shellcheck source=setup_debian.sh
source "$root/scripts/setup_debian.sh"
cc=$(command -v "$quelvo_clang_cc" || true)
cxx=$(command -v "$quelvo_clang_cxx" || true)
if [[ -z "$cc" || -z "$cxx" ]]; then
  echo "fuzz: $quelvo_clang_cc or $quelvo_clang_cxx not found (install clang-$quelvo_clang_version)" >&2
  exit 1
fi

mkdir -p "$build"
echo "== building the harnesses in $build"
if ! CC="$cc" CXX="$cxx" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUELVO_FUZZ=ON -DQUELVO_BUILD_TESTS=OFF >"$build/fuzz-cmake.log" 2>&1; then
  tail -20 "$build/fuzz-cmake.log"
  echo "fuzz: configuration failed" >&2
  exit 1
fi
list="$build/fuzz_harnesses.txt"
if [[ ! -s "$list" ]]; then
  grep -i "fuzz" "$build/fuzz-cmake.log" >&2
  echo "fuzz: the compiler cannot link -fsanitize=fuzzer (install libclang-rt-$quelvo_clang_version-dev)" >&2
  exit 1
fi
if ! ninja -C "$build" fuzz_harnesses >"$build/fuzz-ninja.log" 2>&1; then
  grep -E "error|FAILED" "$build/fuzz-ninja.log" | head -20
  echo "fuzz: build failed" >&2
  exit 1
fi

mapfile -t harnesses <"$list"
logs="$build/fuzz-logs"
mkdir -p "$logs"

# The inputs of past findings (fuzz/regressions/HARNESS/), each run once.
regressions=0
for dir in "$root"/fuzz/regressions/*/; do
  h=$(basename "$dir")
  inputs=("$dir"*)
  log="$logs/$h.regressions.log"
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
       timeout --kill-after=10 120 "$build/bin/$h" -timeout=10 -rss_limit_mb=2048 "${inputs[@]}" >"$log" 2>&1; then
    echo "== $h: ${#inputs[@]} regression input(s) replayed, no finding"
  else
    echo "== $h: a regression input fails again, see $log"
    regressions=$((regressions + 1))
  fi
done
echo "== running ${#harnesses[@]} harnesses for $seconds s each, in parallel"
declare -A pids
for h in "${harnesses[@]}"; do
  work="$build/fuzz-corpus/$h"
  artifacts="$build/fuzz-artifacts/$h"
  mkdir -p "$work" "$artifacts"
  seeds="$root/fuzz/corpus/$h"
  [[ -d "$seeds" ]] || seeds=""
  # New inputs go to the first folder; the seeds stay as they are.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timeout --kill-after=10 $((seconds * 2 + 120)) \
    "$build/bin/$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" $seeds >"$logs/$h.log" 2>&1 &
  pids[$h]=$!
done

findings=0
printf '%-22s %14s %10s  %s\n' harness executions "per s" outcome
for h in "${harnesses[@]}"; do
  wait "${pids[$h]}"
  rc=$?
  log="$logs/$h.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [[ $rc -eq 0 && -n "$runs" ]]; then
    outcome="no finding"
  else
    findings=$((findings + 1))
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    reason=$(grep -m1 -E "FINDING|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|timeout after" "$log")
    outcome="FINDING (exit $rc): ${reason:-see $log}${artifact:+; input $artifact}"
  fi
  printf '%-22s %14s %10s  %s\n' "$h" "${runs:-?}" "${rate:-?}" "$outcome"
done
echo "logs: $logs"
if [[ $findings -ne 0 || $regressions -ne 0 ]]; then
  echo "fuzz: $findings harness(es) with a finding, $regressions failing on a regression input"
  exit 1
fi
echo "fuzz: no finding"
