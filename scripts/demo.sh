#!/usr/bin/env bash
# The main job: sets up a fresh Debian machine, builds libquelvo.so and the
# 32-bit quelvo.dll, and says where they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=setup_debian.sh
source "$root/scripts/setup_debian.sh"
quelvo_ensure_packages
build="$root/build"
cmake -S "$root" -B "$build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVO_BUILD_TESTS=OFF >/dev/null
ninja -C "$build/release" quelvo >/dev/null
cmake -S "$root" -B "$build/win32-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVO_BUILD_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
ninja -C "$build/win32-release" quelvo >/dev/null
echo "Linux library:   $build/release/bin/libquelvo.so"
echo "Windows DLL:     $build/win32-release/bin/quelvo.dll"
echo "Import library:  $build/win32-release/libquelvo.dll.a"
echo "Header:          $root/include/quelvo.h"
