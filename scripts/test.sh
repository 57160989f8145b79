#!/usr/bin/env bash
# Runs every test of quelvo on a fresh Debian machine: installs what is
# missing, builds and runs the native suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, cross-builds the 32-bit DLL, runs the same suites
# under Wine, and checks the DLL's export and import tables.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=setup_debian.sh
source "$root/scripts/setup_debian.sh"
quelvo_ensure_packages || { echo "summary: 0 passed, 1 failed"; exit 1; }

build="$root/build"
mkdir -p "$build"
jobs=$(nproc)
ctest_jobs=$(( jobs * 2 > 8 ? jobs * 2 : 8 ))
passed=0
failed=0
failures=()

# ctest prints "N% tests passed, F tests failed out of T".
count_ctest() {
  local log="$1" stage="$2" line total fails
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ -z "$line" ]]; then
    failed=$((failed + 1)); failures+=("$stage: no test ran"); return
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - fails)); failed=$((failed + fails))
  [[ "$fails" -ne 0 ]] && failures+=("$stage: $fails failed")
}

stage_fail() { failed=$((failed + 1)); failures+=("$1"); }

echo "== native build with AddressSanitizer and UndefinedBehaviorSanitizer"
if cmake -S "$root" -B "$build/native-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
     -DQUELVO_SANITIZE=address,undefined >"$build/native-asan.cmake.log" 2>&1 \
   && ninja -C "$build/native-asan"; then
  (cd "$build/native-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest -j "$ctest_jobs" --output-on-failure) 2>&1 | tee "$build/native-asan.ctest.log"
  count_ctest "$build/native-asan.ctest.log" native
else
  cat "$build/native-asan.cmake.log" 2>/dev/null | tail -20
  stage_fail "native build"
fi

echo "== cross build of quelvo.dll (mingw-w64, i686)"
quelvo_prepare_wine "$build/wine-prefix"
if cmake -S "$root" -B "$build/win32" -G Ninja -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_CROSSCOMPILING_EMULATOR=wine \
     >"$build/win32.cmake.log" 2>&1 \
   && ninja -C "$build/win32"; then
  echo "== the suites under Wine"
  for hook in "$root"/tests/*/wine_setup.sh; do
    [[ -f "$hook" ]] && bash "$hook" start "$build/win32"
  done
  (cd "$build/win32" && ctest -j "$ctest_jobs" --output-on-failure) 2>&1 | tee "$build/win32.ctest.log"
  count_ctest "$build/win32.ctest.log" wine
  for hook in "$root"/tests/*/wine_setup.sh; do
    [[ -f "$hook" ]] && bash "$hook" stop "$build/win32"
  done
  echo "== export and import tables of quelvo.dll"
  if bash "$root/scripts/check_dll_tables.sh" "$build/win32/bin/quelvo.dll" "$root/exports/quelvo.def"; then
    passed=$((passed + 1))
  else
    stage_fail "DLL tables"
  fi
else
  cat "$build/win32.cmake.log" 2>/dev/null | tail -20
  stage_fail "cross build"
fi

for f in "${failures[@]}"; do echo "failed: $f"; done
echo "summary: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
