#!/usr/bin/env bash
# Installs each package of dist/ (made by scripts/package.sh) as a user would and
# runs a host against plcsim with it:
#   - cmake --install into a scratch prefix: the README's pkg-config step
#     (cc ... $(pkg-config --cflags --libs quelvo)) and find_package(quelvo);
#   - the three .debs (libquelvo0, libquelvo-dev, quelvo): lintian finds no error,
#     and extracted with dpkg-deb -x, the same two, with their .pc naming /usr;
#   - the Windows ZIPs: the ZIP's example host built against each with MinGW, and a
#     host in the MSVC dialect linked against its quelvo.lib (scripts/check_msvc_host.sh),
#     run under wine and wine64;
#   - the Windows wheels installed by pip for their platform (the Linux wheel is
#     checked by bindings/python/check.sh, which runs the binding's tests from it);
#   - the .nupkg restored into a project folder by nuget, a C# host built with mcs
#     against it and run under Mono, the library found in the package's runtimes,
#     and the README's .NET lines with a host that says which library it loaded;
#   - every code block of README.md, as written, by scripts/check_readme.py.
#   scripts/check_package.sh NATIVE_BUILD_DIR DIST_DIR [--no-windows-zips]
# The 64-bit host runs in the win64 prefix named by QUELVO_WINE64_PREFIX.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=wait_line.sh
source "$root/scripts/wait_line.sh"
native=$(realpath "$1")
dist=$(realpath "$2")
windows_zips=1
[[ "${3:-}" == "--no-windows-zips" ]] && windows_zips=0
python=/usr/bin/python3
version=$(sed -nE 's/^project\(quelvo VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [[ -n "$sim_pid" ]] && kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_sim() {
  "$native/bin/plcsim" fx5u --port 0 --port-file "$work/port" --quiet </dev/null >"$work/plcsim.log" 2>&1 &
  sim_pid=$!
  wait_for "$work/port" "$sim_pid" || { cat "$work/plcsim.log"; echo "plcsim did not start"; exit 1; }
}
start_sim
address="127.0.0.1:$(cat "$work/port")"

# run_host NAME LIBRARY_DIR PROGRAM: the example host against plcsim, with the library from LIBRARY_DIR.
run_host() {
  local name="$1" libdir="$2" program="$3"
  LD_LIBRARY_PATH="$libdir" "$program" fx5u "$address" >"$work/$name.out" 2>&1 || { cat "$work/$name.out"; exit 1; }
  grep -q '^status flags:' "$work/$name.out" || { cat "$work/$name.out"; exit 1; }
}

# check_prefix NAME PREFIX [SYSROOT]: the README's two ways of building a host against quelvo installed in
# PREFIX. Its quelvo.pc is relocatable; with SYSROOT (the .debs, extracted there), it names /usr plainly
# and pkg-config finds the files below SYSROOT, as when cross-building.
check_prefix() {
  local name="$1" prefix="$2" sysroot="${3:-}"
  local pc="$prefix/lib/pkgconfig"
  local pkg_config=(env PKG_CONFIG_PATH="$pc" pkg-config)
  if [[ -z "$sysroot" ]]; then
    grep -qx 'prefix=${pcfiledir}/../..' "$pc/quelvo.pc" || { echo "$name: quelvo.pc is not relocatable"; cat "$pc/quelvo.pc"; exit 1; }
    local found
    found=$(realpath -m "$("${pkg_config[@]}" --variable=prefix quelvo)")
    [[ "$found" == "$(realpath "$prefix")" ]] || { echo "$name: quelvo.pc names prefix $found, its files are in $prefix"; exit 1; }
  else
    grep -qx 'prefix=/usr' "$pc/quelvo.pc" && grep -qx 'Cflags: -I${includedir}' "$pc/quelvo.pc" \
      && [[ "$("${pkg_config[@]}" --variable=includedir quelvo)" == /usr/include ]] \
      || { echo "$name: quelvo.pc does not name /usr plainly"; cat "$pc/quelvo.pc"; exit 1; }
    pkg_config=(env PKG_CONFIG_PATH="$pc" PKG_CONFIG_SYSROOT_DIR="$sysroot" pkg-config)
  fi
  echo "   pkg-config: cc cell_host.c \$(pkg-config --cflags --libs quelvo)"
  # shellcheck disable=SC2046  # the flags are words
  cc -o "$work/$name-pc-host" "$root/examples/cell_host/cell_host.c" $("${pkg_config[@]}" --cflags --libs quelvo)
  run_host "$name-pc-host" "$prefix/lib" "$work/$name-pc-host"
  echo "   CMake: find_package(quelvo) with CMAKE_PREFIX_PATH=$name"
  cmake -S "$root/examples/cell_host" -B "$work/$name-cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  ninja -C "$work/$name-cmake-host" >/dev/null
  # The imported target must name the library in this prefix, not where it was built or packed.
  grep -q -- "$(realpath "$prefix")/lib/libquelvo.so" "$work/$name-cmake-host/build.ninja" \
    || { echo "$name: find_package(quelvo) did not link $prefix/lib/libquelvo.so"; exit 1; }
  run_host "$name-cmake-host" "$prefix/lib" "$work/$name-cmake-host/cell_host"
  # The host records the runtime's name, which the runtime package alone provides.
  readelf -d "$work/$name-cmake-host/cell_host" | grep -q 'Shared library: \[libquelvo.so.0\]' \
    || { echo "$name: the host does not record libquelvo.so.0"; readelf -d "$work/$name-cmake-host/cell_host"; exit 1; }
}

echo "-- cmake --install into a scratch prefix"
cmake --install "$native" --prefix "$work/prefix" >/dev/null
for f in include/quelvo.h lib/libquelvo.so lib/libquelvo.so.0 lib/pkgconfig/quelvo.pc lib/cmake/quelvo/quelvoConfig.cmake \
         bin/quelvoctl bin/plcsim; do
  [[ -e "$work/prefix/$f" ]] || { echo "not installed: $f"; exit 1; }
done
check_prefix prefix "$work/prefix"

echo "-- the Debian packages: lintian, then extracted with dpkg-deb -x"
# deb_contents PACKAGE: the files of dist/PACKAGE_VERSION_amd64.deb, as ./usr/...
deb_contents() { dpkg-deb -c "$dist/${1}_${version}_amd64.deb" | awk '{print $6}'; }
declare -A deb_files=(
  [libquelvo0]="usr/lib/libquelvo.so.0 usr/lib/libquelvo.so.$version"
  [libquelvo-dev]="usr/lib/libquelvo.so usr/include/quelvo.h usr/lib/cmake/quelvo/quelvoConfig.cmake usr/lib/pkgconfig/quelvo.pc"
  [quelvo]="usr/bin/quelvoctl usr/bin/plcsim usr/share/quelvo/cell_labels.json"
)
for package in libquelvo0 libquelvo-dev quelvo; do
  deb="$dist/${package}_${version}_amd64.deb"
  # Root makes lintian say that it is not recommended; that line is not the package's.
  lintian --no-cfg --fail-on error "$deb" >"$work/lintian.out" 2>&1 || { cat "$work/lintian.out"; echo "lintian: $package"; exit 1; }
  contents=$(deb_contents "$package")
  for f in ${deb_files[$package]} "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz"; do
    grep -qx "./$f" <<<"$contents" || { echo "not in $package: $f"; exit 1; }
  done
  outside=$(grep -v '^\./usr/\|^\./$' <<<"$contents" || true)
  [[ -z "$outside" ]] || { echo "$package has files outside /usr: $outside"; exit 1; }
  ! grep -q '\.def$' <<<"$contents" || { echo "$package holds a Windows export table"; exit 1; }
  echo "   $(basename "$deb"): lintian $(grep -c '^W: ' "$work/lintian.out" || true) warnings, no error"
  dpkg-deb -x "$deb" "$work/deb"
done
[[ "$(readlink "$work/deb/usr/lib/libquelvo.so")" == libquelvo.so.0 ]] || { echo "libquelvo-dev: libquelvo.so is no link to libquelvo.so.0"; exit 1; }
check_prefix deb "$work/deb/usr" "$work/deb"
echo "-- quelvoctl of the quelvo package with the runtime package alone"
dpkg-deb -x "$dist/libquelvo0_${version}_amd64.deb" "$work/deb-runtime"
dpkg-deb -x "$dist/quelvo_${version}_amd64.deb" "$work/deb-runtime"
env -u LD_LIBRARY_PATH "$work/deb-runtime/usr/bin/quelvoctl" --type fx5u --address "$address" status >"$work/quelvoctl-deb.out" 2>&1 \
  && grep -q '^status0 .*cell ready' "$work/quelvoctl-deb.out" \
  || { cat "$work/quelvoctl-deb.out"; echo "quelvoctl of the .deb did not run with libquelvo0 alone"; exit 1; }
echo "   quelvoctl status: $(grep '^status0 ' "$work/quelvoctl-deb.out")"

# check_windows_zip ZIP_ARCH TOOLCHAIN OBJDUMP_FORMAT LOADER [PREFIX]
check_windows_zip() {
  local arch="$1" toolchain="$2" format="$3" loader="$4" prefix="${5:-${WINEPREFIX:-}}"
  local zip="$dist/quelvo-$version-$arch.zip"
  echo "-- the Windows ZIP, $arch"
  local listing
  listing=$(unzip -l "$zip")
  for f in bin/quelvo.dll lib/libquelvo.dll.a lib/quelvo.lib lib/quelvo.def include/quelvo.h bin/quelvoctl.exe README.txt \
           examples/cell_host/cell_host.c examples/cell_host/CMakeLists.txt; do
    grep -q "$f" <<<"$listing" || { echo "not in the ZIP: $f"; exit 1; }
  done
  unzip -q "$zip" -d "$work/pkg-$arch"
  local top
  top=$(ls -d "$work/pkg-$arch"/*/ | head -1)
  x86_64-w64-mingw32-objdump -f "$top/bin/quelvo.dll" | grep -q "file format $format" \
    || { echo "$arch ZIP: bin/quelvo.dll is not $format"; exit 1; }
  # Every file README.txt names is in the ZIP.
  local named
  for named in $(tr -d '\r' <"$top/README.txt" | grep -oE '\b(bin|lib|include|examples)\\[A-Za-z0-9_.\\]+' | tr '\\' / | sort -u); do
    [[ -e "$top/$named" ]] || { echo "$arch ZIP: README.txt names $named, which the ZIP lacks"; exit 1; }
  done
  echo "   $(basename "$zip")"
  echo "-- the ZIP's example host, built with MinGW against the $arch ZIP, run under $(basename "$loader")"
  cmake -S "$top/examples/cell_host" -B "$work/host-$arch" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DCMAKE_PREFIX_PATH="$top" >/dev/null
  ninja -C "$work/host-$arch" >/dev/null
  cp "$top/bin/quelvo.dll" "$work/host-$arch/"
  (cd "$work/host-$arch" && WINEPREFIX="$prefix" WINEARCH="$arch" WINELOADER="$loader" "$loader" cell_host.exe fx5u \
     "$address" >"$work/host-$arch.out" 2>&1) || { cat "$work/host-$arch.out"; exit 1; }
  grep -q '^status flags:' <(tr -d '\r' <"$work/host-$arch.out") || { cat "$work/host-$arch.out"; exit 1; }
  echo "-- the $arch ZIP's quelvo.lib: a host built in the MSVC dialect, linked by lld-link, run under $(basename "$loader")"
  bash "$root/scripts/check_msvc_host.sh" "$top" "$arch" "$loader" "$prefix" "$address" "$work"
  echo "-- the $arch ZIP's quelvoctl.exe serve, with nothing but the ZIP's own files and Windows' DLLs"
  local imports
  imports=$(x86_64-w64-mingw32-objdump -p "$top/bin/quelvoctl.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
  for dll in $imports; do
    case "$dll" in kernel32.dll|msvcrt.dll|ws2_32.dll|mswsock.dll|advapi32.dll) ;;
      *) echo "$arch ZIP: quelvoctl.exe needs $dll"; exit 1 ;;
    esac
  done
  rm -f "$work/serve-$arch.url"
  (cd "$work" && exec env WINEPREFIX="$prefix" WINEARCH="$arch" WINELOADER="$loader" "$loader" \
     "$top/bin/quelvoctl.exe" --type fx5u --address "127.0.0.1:$(cat "$work/port")" serve --listen 127.0.0.1:0 \
     --url-file "Z:$work/serve-$arch.url" >"$work/serve-$arch.out" 2>&1) &
  local serve_pid=$!
  # A fresh Wine prefix takes its time to start a program.
  wait_for "$work/serve-$arch.url" "$serve_pid" 60 \
    || { kill -INT "$serve_pid" 2>/dev/null; cat "$work/serve-$arch.out"
         echo "$arch ZIP: quelvoctl.exe serve did not start"; exit 1; }
  local url
  url=$(tr -d '\r\n' <"$work/serve-$arch.url" 2>/dev/null)
  python3 - "$url" <<'PY' || { kill -INT "$serve_pid"; cat "$work/serve-$arch.out"; exit 1; }
import json, sys, urllib.request
base = sys.argv[1].split("?", 1)[0]
page = urllib.request.urlopen(base, timeout=10).read().decode()
config = json.load(urllib.request.urlopen(base + "api/config", timeout=10))
assert "</html>" in page and config["kind"] == "fx5u", config
PY
  # Ctrl-C, as Wine hands SIGINT to a Windows program.
  kill -INT "$serve_pid"
  wait "$serve_pid" || { echo "$arch ZIP: quelvoctl.exe serve did not stop with exit code 0"; cat "$work/serve-$arch.out"; exit 1; }
  echo "   quelvoctl.exe serve answered on ${url%%\?*} and stopped on Ctrl-C"
}
if [[ $windows_zips -eq 1 ]]; then
  check_windows_zip win32 mingw-i686.cmake pei-i386 /usr/lib/wine/wine
  check_windows_zip win64 mingw-x86_64.cmake pei-x86-64 /usr/lib/wine/wine64 "${QUELVO_WINE64_PREFIX:-}"
fi

echo "-- the Windows wheels, installed by pip for their platform"
"$python" -m venv "$work/pip-venv"
pip=("$work/pip-venv/bin/python" -m pip --disable-pip-version-check)
for tag in win32:pei-i386 win_amd64:pei-x86-64; do
  platform="${tag%%:*}" format="${tag#*:}"
  wheel="$dist/quelvo-$version-py3-none-$platform.whl"
  # pip checks the tag against --platform: a wheel tagged for another platform is refused.
  "${pip[@]}" install --quiet --no-index --only-binary=:all: \
    --platform "$platform" --python-version 3.8 --target "$work/wheel-$platform" "$wheel"
  dll="$work/wheel-$platform/quelvo/quelvo.dll"
  [[ -f "$dll" && -f "$work/wheel-$platform/quelvo/__init__.py" ]] || { echo "$platform wheel: no quelvo/quelvo.dll"; exit 1; }
  x86_64-w64-mingw32-objdump -f "$dll" | grep -q "file format $format" \
    || { echo "$platform wheel: quelvo/quelvo.dll is not $format"; exit 1; }
  if "${pip[@]}" install --no-index --target "$work/wheel-refused" "$wheel" >"$work/refused.log" 2>&1; then
    echo "$platform wheel: pip installed it on Linux"; exit 1
  fi
  grep -q "is not a supported wheel on this platform" "$work/refused.log" || { cat "$work/refused.log"; exit 1; }
  echo "   $(basename "$wheel")"
done

echo "-- the NuGet package, restored into a project folder, a C# host built with mcs and run under Mono"
project="$work/nuget-host"
mkdir -p "$project"
HOME="$work/nuget-home" nuget install Quelvo.Net -Version "$version" -Source "$dist" -OutputDirectory "$project/packages" \
  -NonInteractive >"$work/nuget.log" 2>&1 || { cat "$work/nuget.log"; exit 1; }
package="$project/packages/Quelvo.Net.$version"
for f in lib/net45/Quelvo.Net.dll runtimes/win-x86/native/quelvo.dll runtimes/win-x64/native/quelvo.dll \
         runtimes/linux-x64/native/libquelvo.so; do
  [[ -f "$package/$f" ]] || { echo "not in the .nupkg: $f"; exit 1; }
done
x86_64-w64-mingw32-objdump -f "$package/runtimes/win-x86/native/quelvo.dll" | grep -q "file format pei-i386" \
  || { echo ".nupkg: runtimes/win-x86/native/quelvo.dll is not pei-i386"; exit 1; }
x86_64-w64-mingw32-objdump -f "$package/runtimes/win-x64/native/quelvo.dll" | grep -q "file format pei-x86-64" \
  || { echo ".nupkg: runtimes/win-x64/native/quelvo.dll is not pei-x86-64"; exit 1; }
mkdir -p "$project/bin"
mcs -nologo -warnaserror+ -r:"$package/lib/net45/Quelvo.Net.dll" -out:"$project/bin/CellHost.exe" \
  "$root/bindings/dotnet/package_host/CellHost.cs"
# run_net_host NAME EXPECTED_LIBRARY [ENV...]: the host under Mono, no QUELVO_LIBRARY, no LD_LIBRARY_PATH.
run_net_host() {
  local name="$1" expected="$2"; shift 2
  (cd "$project" && env -u QUELVO_LIBRARY -u LD_LIBRARY_PATH "$@" mono bin/CellHost.exe fx5u "$address") \
    >"$work/$name.out" 2>&1 || { cat "$work/$name.out"; exit 1; }
  grep -qx "library: $expected" "$work/$name.out" && grep -qx 'door closed' "$work/$name.out" \
    || { echo "$name:"; cat "$work/$name.out"; exit 1; }
  echo "   $name: $(head -1 "$work/$name.out")"
}
# The assembly used from the package folder finds the library in the package's runtimes.
run_net_host "from the package" "$package/runtimes/linux-x64/native/libquelvo.so" MONO_PATH="$package/lib/net45"
# The assembly copied into the output with the runtimes folder, as an SDK-style build lays it out.
cp "$package/lib/net45/Quelvo.Net.dll" "$project/bin/"
cp -r "$package/runtimes" "$project/bin/"
run_net_host "copied into the output" "$project/bin/runtimes/linux-x64/native/libquelvo.so"
# The README's lines, as written, in a fresh folder beside dist/: nuget install with an absolute
# source, the assembly and the library copied beside the host, mcs, mono; no variable set.
readme_host="$work/readme-net-host"
mkdir -p "$readme_host"
ln -s "$dist" "$readme_host/dist"
cp "$root/bindings/dotnet/package_host/CellHost.cs" "$readme_host/my_host.cs"
(cd "$readme_host" && export HOME="$work/nuget-home" && env -u QUELVO_LIBRARY -u LD_LIBRARY_PATH -u MONO_PATH bash -euc '
  nuget install Quelvo.Net -Source "$PWD/dist" -OutputDirectory packages </dev/null >nuget.log
  cp packages/Quelvo.Net.'"$version"'/lib/net45/Quelvo.Net.dll .
  cp packages/Quelvo.Net.'"$version"'/runtimes/linux-x64/native/libquelvo.so .
  mcs -r:Quelvo.Net.dll -out:my_host.exe my_host.cs && mono my_host.exe fx5u '"$address") >"$work/readme-net.out" 2>&1 \
  && grep -qx "library: $readme_host/libquelvo.so" "$work/readme-net.out" && grep -qx 'door closed' "$work/readme-net.out" \
  || { cat "$work/readme-net.out" "$readme_host/nuget.log" 2>/dev/null; echo "the README's .NET lines failed"; exit 1; }
echo "   the README's lines (nuget install, two copies, mcs, mono): $(head -1 "$work/readme-net.out")"
python3 "$root/scripts/check_readme.py" "$dist"   # every code block of README.md, as written, against these packages
echo "package checks passed"
