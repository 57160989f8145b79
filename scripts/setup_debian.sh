#!/usr/bin/env bash
# Installs the Debian packages quelvo's build, tests and demo need, when missing.
# Sourced by the other scripts; needs root (or sudo) on a machine that lacks them.

# The one clang of the ThreadSanitizer build and the fuzzers, with its
# sanitizer and libFuzzer runtimes.
quelvo_clang_version=14
quelvo_clang_cc=clang-$quelvo_clang_version
quelvo_clang_cxx=clang++-$quelvo_clang_version

quelvo_packages=(
  cmake ninja-build g++ "clang-$quelvo_clang_version" "libclang-rt-$quelvo_clang_version-dev" googletest pkg-config
  g++-mingw-w64-i686 wine wine32 socat libmodbus-dev libbenchmark-dev strace
  python3 python3-build python3-venv python3-setuptools python3-wheel python3-mypy
  mono-mcs mono-runtime nuget
  libboost-dev nlohmann-json3-dev chromium chromium-driver python3-selenium
  python3-pymodbus prometheus
  g++-mingw-w64-x86-64 wine64
  "lld-$quelvo_clang_version" "llvm-$quelvo_clang_version" lintian
  libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt dpkg-dev
)

# The packages for building and running the library and its tools, no tests.
quelvo_demo_packages=(cmake ninja-build g++ pkg-config libboost-dev nlohmann-json3-dev libmosquitto-dev)

quelvo_missing_packages() {
  local missing=()
  local wanted=("$@")
  [[ ${#wanted[@]} -eq 0 ]] && wanted=("${quelvo_packages[@]}")
  for p in "${wanted[@]}"; do
    local query="$p"
    [[ "$p" == wine32 ]] && query="wine32:i386"
    dpkg-query -W -f='${Status}' "$query" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  echo "${missing[@]}"
}

# quelvo_ensure_packages [PACKAGE...]: all of quelvo's packages by default.
quelvo_ensure_packages() {
  local missing
  missing=$(quelvo_missing_packages "$@")
  [[ -z "$missing" ]] && return 0
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "quelvo: installing Debian packages: $missing"
  if [[ " $missing " == *" wine32 "* ]]; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >/dev/null
}

# A Wine prefix of the build's own, created once; no Mono or Gecko prompts.
# quelvo_prepare_wine PREFIX [win32|win64]: the 32-bit DLL runs under wine in a
# win32 prefix, the 64-bit one under Debian's wine64 loader in a win64 prefix.
quelvo_prepare_wine() {
  export WINEPREFIX="$1"
  export WINEARCH="${2:-win32}"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  if [[ $WINEARCH == win64 ]]; then
    export WINELOADER=/usr/lib/wine/wine64
  else
    export WINELOADER=/usr/lib/wine/wine
  fi
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    mkdir -p "$WINEPREFIX"
    "$WINELOADER" wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
  fi
}

# Wine starts its server on demand with no persistence: the server quits the
# moment the prefix's last program ends, and a program that starts just then
# loses it ("wine client error ... Connection reset by peer") or never starts.
# quelvo_keep_wineserver PREFIX [win32|win64] keeps one server for the prefix
# until quelvo_end_wineserver PREFIX, or ten idle minutes.
quelvo_keep_wineserver() {
  (quelvo_prepare_wine "$1" "${2:-win32}"
   wineserver -w || true
   wineserver -p600 || true)
}

quelvo_end_wineserver() {
  (export WINEPREFIX="$1"; wineserver -k 2>/dev/null) || true
}
