#!/usr/bin/env bash
# Builds every package a user installs into dist/: the .debs, the Windows ZIPs
# (win32, win64), the Python wheels with the native library inside
# (linux_x86_64, win32, win_amd64) and the NuGet package Quelvo.Net.
#   scripts/package.sh [RELEASE_DIR WIN32_DIR WIN64_DIR]
# The three build folders are configured as release builds without tests when
# they do not exist yet, and brought up to date otherwise. By default they are
# build/release (as scripts/test.sh makes it), build/package-win32 and
# build/package-win64: scripts/test.sh's build/win32 and build/win64 hold the
# test suites too, and it passes them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
release=$(realpath -m "${1:-$root/build/release}")
win32=$(realpath -m "${2:-$root/build/package-win32}")
win64=$(realpath -m "${3:-$root/build/package-win64}")
dist="$root/dist"
# Debian's interpreter: python3-build belongs to it, not to a python3 earlier on PATH.
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build DIR [CMAKE_ARGS...]
build() {
  local dir="$1"; shift
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVO_BUILD_TESTS=OFF "$@" >"$work/cmake.log" 2>&1 \
      || { tail -30 "$work/cmake.log"; exit 1; }
  fi
  ninja -C "$dir" >"$work/ninja.log" 2>&1 || { grep -E 'error|FAILED' "$work/ninja.log" | head -40; exit 1; }
}

# One version for every package: the project's.
version=$(sed -nE 's/^project\(quelvo VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
python_version=$(sed -nE 's/^version = "([^"]+)"/\1/p' "$root/bindings/python/pyproject.toml")
[[ "$python_version" == "$version" ]] \
  || { echo "bindings/python/pyproject.toml says version $python_version, the project $version"; exit 1; }

echo "-- builds: $release, $win32, $win64"
build "$release"
build "$win32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
build "$win64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake"
so="$release/bin/libquelvo.so"
dll32="$win32/bin/quelvo.dll"
dll64="$win64/bin/quelvo.dll"

rm -rf "$dist"
mkdir -p "$dist"

echo "-- the .debs (libquelvo0, libquelvo-dev, quelvo) and the ZIPs (CPack)"
(cd "$release" && cpack -G DEB -B "$work/deb" >/dev/null)
cp "$work"/deb/*_"$version"_amd64.deb "$dist/"
(cd "$win32" && cpack -G ZIP -B "$work/zip32" >/dev/null)
cp "$work/zip32/quelvo-$version-win32.zip" "$dist/"
(cd "$win64" && cpack -G ZIP -B "$work/zip64" >/dev/null)
cp "$work/zip64/quelvo-$version-win64.zip" "$dist/"

echo "-- the Python wheels"
# Build from a copy: setuptools writes build/ and *.egg-info beside the sources.
mkdir -p "$work/python"
cp -r "$root/bindings/python/." "$work/python/source"
rm -rf "$work/python/source/tests"
"$python" -m build --no-isolation --wheel --outdir "$work/python/pure" "$work/python/source" >"$work/build.log" 2>&1 \
  || { tail -30 "$work/build.log"; exit 1; }
pure="$work/python/pure/quelvo-$version-py3-none-any.whl"
# platform_wheel.py refuses a library whose machine type is not the tag's.
"$python" "$root/bindings/python/platform_wheel.py" "$pure" "$so" linux_x86_64 "$dist" >/dev/null
"$python" "$root/bindings/python/platform_wheel.py" "$pure" "$dll32" win32 "$dist" >/dev/null
"$python" "$root/bindings/python/platform_wheel.py" "$pure" "$dll64" win_amd64 "$dist" >/dev/null

echo "-- the NuGet package"
nupkg="$work/nuget"
mkdir -p "$nupkg/lib/net45" "$nupkg/runtimes/win-x86/native" "$nupkg/runtimes/win-x64/native" \
  "$nupkg/runtimes/linux-x64/native"
mcs -nologo -target:library -optimize+ -warnaserror+ -out:"$nupkg/lib/net45/Quelvo.Net.dll" \
  "$root"/bindings/dotnet/Quelvo.Net/*.cs
cp "$dll32" "$nupkg/runtimes/win-x86/native/quelvo.dll"
cp "$dll64" "$nupkg/runtimes/win-x64/native/quelvo.dll"
cp "$so" "$nupkg/runtimes/linux-x64/native/libquelvo.so"
"$python" - "$nupkg" "$root/bindings/python" <<'EOF'
# The same check as for the wheels: each runtime folder holds its own machine's file.
import os, sys
sys.path.insert(0, sys.argv[2])
from platform_wheel import ELF_X86_64, PE_AMD64, PE_I386, machine_type
expected = {"win-x86/native/quelvo.dll": ("PE", PE_I386), "win-x64/native/quelvo.dll": ("PE", PE_AMD64),
            "linux-x64/native/libquelvo.so": ("ELF64", ELF_X86_64)}
for path, kind in expected.items():
    with open(os.path.join(sys.argv[1], "runtimes", path), "rb") as f:
        found = machine_type(f.read())
    if found != kind:
        raise SystemExit("runtimes/%s is %s machine 0x%x, not %s 0x%x" % (path, found[0], found[1], kind[0], kind[1]))
EOF
sed "s/@VERSION@/$version/" "$root/bindings/dotnet/Quelvo.Net.package.xml.in" >"$nupkg/Quelvo.Net.nuspec"
# Debian's NuGet runs offline here; its home is a scratch folder so that it leaves nothing behind.
HOME="$work/nuget-home" nuget pack "$nupkg/Quelvo.Net.nuspec" -BasePath "$nupkg" -OutputDirectory "$dist" \
  -NoPackageAnalysis -NonInteractive >"$work/nuget.log" 2>&1 || { cat "$work/nuget.log"; exit 1; }

echo "-- dist/"
(cd "$dist" && ls -1)
