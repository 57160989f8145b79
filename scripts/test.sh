#!/usr/bin/env bash
# Runs every test of quelvo on a fresh Debian machine: installs what is
# missing; builds and runs the native suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency suites under ThreadSanitizer and
# the fuzzers for a short time; cross-builds the 32-bit and the 64-bit DLL and
# runs the same suites under Wine for each; checks both DLLs' export and import tables, builds every
# package (scripts/package.sh) and installs each as a user would, and runs the main job in a clean clone.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=setup_debian.sh
source "$root/scripts/setup_debian.sh"
quelvo_ensure_packages || { echo "stages: 0 of 1 passed"; echo "summary: 0 passed, 1 failed"; exit 1; }

build="$root/build"
mkdir -p "$build"
jobs=$(nproc)
ctest_jobs=$(( jobs * 2 > 8 ? jobs * 2 : 8 ))
# Two figures: the stages below (a build, a suite run, a check), and the test
# cases of the suite runs and of the bindings' checks. A stage that fails with
# no cases of its own (a build, a check) counts one failed case too: the
# summary never says "0 failed" after a failure.
stages_passed=0
stages_failed=0
cases_passed=0
cases_failed=0
failures=()

stage_failed() {
  stages_failed=$((stages_failed + 1)); cases_failed=$((cases_failed + 1)); failures+=("$1")
}

# A suite run, counted from the JUnit file ctest wrote (ctest --output-junit),
# or a binding's runner: its failed cases named. STATUS, the run's exit status
# where it can fail apart from its cases, fails a stage whose cases all passed.
count_ctest() {
  local junit="$1" stage="$2" status="${3:-0}" counts p f name
  if ! counts=$(python3 "$root/scripts/ctest_counts.py" "$junit"); then
    stage_failed "$stage: no test ran"; return
  fi
  read -r p f <<<"$counts"
  cases_passed=$((cases_passed + p)); cases_failed=$((cases_failed + f))
  if [[ "$f" -ne 0 ]]; then
    stages_failed=$((stages_failed + 1)); failures+=("$stage: $f failed")
    while IFS= read -r name; do failures+=("$stage: $name"); done \
      < <(python3 "$root/scripts/ctest_counts.py" --failed "$junit")
  elif [[ "$status" -ne 0 ]]; then
    stage_failed "$stage: exit status $status, though no case failed"
  else
    stages_passed=$((stages_passed + 1))
  fi
}

# A check whose test runner writes a JUnit file: each of its cases counts.
check_cases() {
  local name="$1" junit="$2" status=0; shift 2
  echo "== $name"
  rm -f "$junit"
  "$@" || status=$?
  count_ctest "$junit" "$name" "$status"
}

# A check that is one command: a stage that passes or fails as a whole.
check() {
  local name="$1"; shift
  echo "== $name"
  if "$@"; then
    stages_passed=$((stages_passed + 1))
  else
    stage_failed "$name"
  fi
}

configure_and_build() {
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.cmake.log" 2>&1 || { tail -30 "$dir.cmake.log"; return 1; }
  ninja -C "$dir" >"$dir.ninja.log" 2>&1 || { grep -E 'error|FAILED' "$dir.ninja.log" | head -40; return 1; }
}

echo "== native build with AddressSanitizer and UndefinedBehaviorSanitizer"
# serve's suites also run against the cross builds' quelvoctl.exe under Wine
# (label wine-serve), once those are built; their clients are these native ones.
if configure_and_build "$build/native-asan" -DCMAKE_BUILD_TYPE=Debug -DQUELVO_SANITIZE=address,undefined \
     -DQUELVO_SERVE_WIN32="$build/win32/bin/quelvoctl.exe" -DQUELVO_SERVE_WIN64="$build/win64/bin/quelvoctl.exe" \
     -DQUELVO_SERVE_WINE32_PREFIX="$build/wine-prefix" -DQUELVO_SERVE_WINE64_PREFIX="$build/wine64-prefix"; then
  rm -f "$build/native-asan.junit.xml"
  (cd "$build/native-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest -j "$ctest_jobs" -LE wine-serve --output-on-failure --output-junit "$build/native-asan.junit.xml") 2>&1 \
     | tee "$build/native-asan.ctest.log" | grep -Ev '^ +Start '
  count_ctest "$build/native-asan.junit.xml" native
  echo "   the serve page during a cell cycle: $build/native-asan/test-output/serve_browser/serve_cycle.png"
else
  stage_failed "native build"
fi

echo "== concurrency suites under ThreadSanitizer"
if configure_and_build "$build/native-tsan" -DCMAKE_BUILD_TYPE=Debug -DQUELVO_SANITIZE=thread \
     -DCMAKE_C_COMPILER="$quelvo_clang_cc" -DCMAKE_CXX_COMPILER="$quelvo_clang_cxx"; then
  rm -f "$build/native-tsan.junit.xml"
  (cd "$build/native-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
     ctest -j "$ctest_jobs" -L concurrency --output-on-failure --output-junit "$build/native-tsan.junit.xml") 2>&1 \
     | tee "$build/native-tsan.ctest.log" | grep -Ev '^ +Start '
  count_ctest "$build/native-tsan.junit.xml" tsan
else
  stage_failed "ThreadSanitizer build"
fi

check "fuzzers, 20 s each" bash "$root/scripts/fuzz.sh" 20

# The suites under Wine for one DLL: serial lines on the socat pairs of the
# prefix (COM7/COM8 and COM12/COM13). The two architectures run side by side.
# A test that Wine crashed while its process exited, after a complete and
# passing report, runs once more (scripts/wine_exit_crashes.py says which).
wine_suites() {
  local dir="$1" prefix="$2" arch="$3"
  rm -f "$dir.junit.xml"
  (quelvo_prepare_wine "$prefix" "$arch"
   cd "$dir" || exit 1
   # ctest lists each suite's cases by running it once; under load Wine now and
   # then fails to start a program at all, and one such failure would end the
   # whole run. The lists are kept, so the run below reuses them.
   for _ in 1 2 3; do ctest -N >/dev/null 2>&1 && break; done
   bash "$root/tests/fx_serial/wine_com_pair.sh" sh -c \
     'ctest -j "$1" --output-on-failure --output-junit "$2"; python3 "$3" "$2"' \
     wine-suites "$ctest_jobs" "$dir.junit.xml" "$root/scripts/wine_exit_crashes.py") \
    >"$dir.ctest.log" 2>&1
}

echo "== cross builds of quelvo.dll (mingw-w64, i686 and x86_64)"
quelvo_prepare_wine "$build/wine-prefix"
# Every Wine stage below starts and ends programs back to back: one server per
# prefix lives through the run.
quelvo_keep_wineserver "$build/wine-prefix" win32
quelvo_keep_wineserver "$build/wine64-prefix" win64
trap 'quelvo_end_wineserver "$build/wine-prefix"; quelvo_end_wineserver "$build/wine64-prefix"' EXIT
win32_built=0
win64_built=0
wine32_pid=""
# quelvoctl.exe's bridge links libmosquitto, built here for both targets from
# Debian's source package (no OpenSSL for MinGW in Debian: mqtt:// only).
check "libmosquitto for both MinGW targets from Debian's source package" \
  bash "$root/scripts/build_mosquitto_mingw.sh" "$build"
if configure_and_build "$build/win32" -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine \
     -DQUELVO_MOSQUITTO_MINGW="$build/mosquitto/win32"; then
  win32_built=1
  wine_suites "$build/win32" "$build/wine-prefix" win32 &
  wine32_pid=$!
else
  stage_failed "cross build, i686"
fi
if configure_and_build "$build/win64" -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 \
     -DQUELVO_MOSQUITTO_MINGW="$build/mosquitto/win64"; then
  win64_built=1
  wine_suites "$build/win64" "$build/wine64-prefix" win64
else
  stage_failed "cross build, x86_64"
fi
[[ -n "$wine32_pid" ]] && wait "$wine32_pid"
for arch in 32 64; do
  built_var="win${arch}_built"
  [[ ${!built_var} -eq 1 ]] || continue
  echo "== the suites under Wine, ${arch}-bit DLL (serial lines on COM7/COM8 and COM12/COM13)"
  grep -Ev '^ +Start ' "$build/win$arch.ctest.log"
  count_ctest "$build/win$arch.junit.xml" "wine $arch-bit"
  check "export and import tables of the ${arch}-bit quelvo.dll" \
    bash "$root/scripts/check_dll_tables.sh" "$build/win$arch/bin/quelvo.dll" "$root/exports/quelvo.def"
done

# The page's HTTP, security, load and browser checks against both quelvoctl.exe,
# each under its Wine loader, with native plcsim, clients and chromium. A test
# that Wine broke runs once more, as in the suites above.
if [[ $win32_built -eq 1 && $win64_built -eq 1 && -f "$build/native-asan/bin/serve_http_test" ]]; then
  echo "== quelvoctl.exe serve and bridge under wine and wine64: HTTP, security, load, browser and broker checks"
  rm -f "$build/wine-serve.junit.xml"
  (cd "$build/native-asan" && export ASAN_OPTIONS=detect_leaks=1 &&
     ctest -j 6 -L wine-serve --output-on-failure --output-junit "$build/wine-serve.junit.xml"
     python3 "$root/scripts/wine_exit_crashes.py" "$build/wine-serve.junit.xml") 2>&1 \
    | tee "$build/wine-serve.ctest.log" | grep -Ev '^ +Start '
  count_ctest "$build/wine-serve.junit.xml" "serve under Wine"
  echo "   the page served by quelvoctl.exe: $build/native-asan/test-output/serve_browser_win32/serve_cycle.png"
fi

echo "== release build for the packages"
if configure_and_build "$build/release" -DCMAKE_BUILD_TYPE=Release -DQUELVO_BUILD_TESTS=OFF; then
  if [[ $win32_built -eq 1 && $win64_built -eq 1 ]]; then
    # The cross builds above are release builds: package.sh packs their DLLs.
    version=$(sed -nE 's/^project\(quelvo VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
    if check "every package into dist/ (scripts/package.sh)" \
         bash "$root/scripts/package.sh" "$build/release" "$build/win32" "$build/win64"; then
      check "each package installed as a user would: prefix, .debs with lintian, both ZIPs with MinGW and MSVC hosts, wheels, .nupkg" \
        env QUELVO_WINE64_PREFIX="$build/wine64-prefix" \
        bash "$root/scripts/check_package.sh" "$build/release" "$root/dist"
      check_cases "Python binding: the Linux wheel in a fresh venv, tests against plcsim" \
        "$build/python-binding/junit.xml" bash "$root/bindings/python/check.sh" \
        "$root/dist/quelvo-$version-py3-none-linux_x86_64.whl" \
        "$build/release/bin/plcsim" "$build/python-binding"
    fi
  else
    stage_failed "packages: the cross builds are missing"
  fi
  check_cases ".NET binding: Quelvo.Net built with mcs, tests under Mono against plcsim" \
    "$build/dotnet-binding/junit.xml" bash "$root/bindings/dotnet/check.sh" \
    "$build/release/bin/libquelvo.so" "$build/release/bin/plcsim" "$build/dotnet-binding"
else
  stage_failed "release build"
fi

main_job_in_clean_clone() {
  local clone
  clone=$(mktemp -d)
  git clone --quiet "$root" "$clone/quelvo" || return 1
  local out="$build/main-job.log"
  bash "$clone/quelvo/scripts/demo.sh" >"$out" 2>&1
  local status=$?
  rm -rf "$clone"
  [[ $status -eq 0 ]] || { tail -30 "$out"; return 1; }
  grep -q 'changed: status1 (door open) 0->1' "$out" && grep -q '^status2   M40     1' "$out" || { tail -30 "$out"; return 1; }
}
check "main job (scripts/demo.sh) in a clean clone" main_job_in_clean_clone
check "demo.sh: arguments in any order, Ctrl-C ends it cleanly" python3 "$root/scripts/check_demo.py" "$root/scripts/demo.sh"

for f in "${failures[@]}"; do echo "failed: $f"; done
# Worded apart from the summary line below, which alone counts the test cases.
echo "stages: $stages_passed of $((stages_passed + stages_failed)) passed"
# The last line, read by CI: test cases.
echo "summary: $cases_passed passed, $cases_failed failed"
[[ $cases_failed -eq 0 && $stages_failed -eq 0 ]]
