#!/usr/bin/env bash
# Proves a Windows ZIP's lib/quelvo.lib as an MSVC user takes it:
#   - every import it holds asks bin/quelvo.dll for a name the DLL exports, as
#     written (no name the loader would strip or undecorate), one for each export;
#   - tests/msvc_host/msvc_cell_host.c, compiled in the MSVC dialect (clang
#     --target=*-pc-windows-msvc) and linked by lld-link against quelvo.lib and a
#     kernel32 import library alone (no C runtime, nothing of MinGW's), runs under
#     Wine against plcsim and completes a cell cycle.
#   scripts/check_msvc_host.sh ZIP_FOLDER win32|win64 WINE_LOADER WINE_PREFIX ADDRESS WORK_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=setup_debian.sh
source "$root/scripts/setup_debian.sh"
top="$1" arch="$2" loader="$3" prefix="$4" address="$5" work="$6/msvc-$arch"
mkdir -p "$work"
case "$arch" in
  win32) target=i686-pc-windows-msvc machine=x86 dlltool_machine=i386 ;;
  win64) target=x86_64-pc-windows-msvc machine=x64 dlltool_machine=i386:x86-64 ;;
  *) echo "check_msvc_host.sh: no such ZIP: $arch"; exit 2 ;;
esac
lib="$top/lib/quelvo.lib"
dll="$top/bin/quelvo.dll"

# The import names of quelvo.lib against the DLL's export table.
llvm-readobj "$lib" >"$work/lib.txt"
if grep 'Name type:' "$work/lib.txt" | grep -vq 'Name type: name$'; then
  echo "$arch quelvo.lib: an import whose name the loader would change:"; grep 'Name type:' "$work/lib.txt" | sort | uniq -c
  exit 1
fi
sed -n 's/^Symbol: //p' "$work/lib.txt" | grep -v '^__imp_' | sort -u >"$work/imports"
x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' | sort -u >"$work/exports"
[[ -s "$work/exports" ]] || { echo "$arch: no export table in $dll"; exit 1; }
diff "$work/exports" "$work/imports" >"$work/diff" \
  || { echo "$arch quelvo.lib: imports (>) and the DLL's exports (<) differ:"; cat "$work/diff"; exit 1; }
echo "   quelvo.lib: $(wc -l <"$work/imports") imports, each a name quelvo.dll exports (e.g. $(grep -m1 quelvoPlc_open "$work/imports"))"

# A kernel32 import library for the host's five functions, as the Windows SDK's
# kernel32.lib binds them: on x86 the C symbol _Sleep@4 imports Sleep.
{
  echo "LIBRARY kernel32.dll"
  echo "EXPORTS"
  for f in ExitProcess@4 GetCommandLineA@0 GetStdHandle@4 Sleep@4 WriteFile@20; do
    [[ "$arch" == win64 ]] && f="${f%@*}"
    echo "  $f"
  done
} >"$work/kernel32.def"
"llvm-dlltool-$quelvo_clang_version" -m "$dlltool_machine" -k -d "$work/kernel32.def" -l "$work/kernel32.lib"

"$quelvo_clang_cc" --target="$target" -ffreestanding -O2 -Wall -Werror -c -I "$top/include" \
  "$root/tests/msvc_host/msvc_cell_host.c" -o "$work/msvc_cell_host.obj"
"lld-link-$quelvo_clang_version" /nologo /machine:"$machine" /subsystem:console /entry:hostMain /nodefaultlib \
  /out:"$work/msvc_cell_host.exe" "$work/msvc_cell_host.obj" "$lib" "$work/kernel32.lib"
echo "   $quelvo_clang_cc --target=$target -c msvc_cell_host.c; lld-link /machine:$machine msvc_cell_host.obj quelvo.lib kernel32.lib"
cp "$dll" "$work/"
(cd "$work" && WINEPREFIX="$prefix" WINEARCH="$arch" WINELOADER="$loader" WINEDEBUG=-all \
   timeout 120 "$loader" msvc_cell_host.exe "$address" >"$work/run.out" 2>&1) \
  || { cat "$work/run.out"; echo "$arch: the MSVC-built host failed"; exit 1; }
grep -qx 'door open' <(tr -d '\r' <"$work/run.out") || { cat "$work/run.out"; echo "$arch: the door never showed open"; exit 1; }
echo "   msvc_cell_host.exe under $(basename "$loader"): open, initialize, open door, the status shows it open, close"
