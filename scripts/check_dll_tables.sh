#!/usr/bin/env bash
# Checks a quelvo.dll, 32-bit or 64-bit: its export table holds exactly the
# names that exports/quelvo.def lists as implemented (decorated on 32-bit,
# plain on 64-bit), and it imports only Windows' own DLLs.
#   scripts/check_dll_tables.sh DLL exports/quelvo.def
set -euo pipefail
dll="$1"
def="$2"

format=$(x86_64-w64-mingw32-objdump -f "$dll" | sed -nE 's/.*file format (.*)/\1/p')
case "$format" in
  pei-x86-64) arch=x64; objdump=x86_64-w64-mingw32-objdump ;;
  pei-i386) arch=x86; objdump=i686-w64-mingw32-objdump ;;
  *) echo "$dll: not a Windows DLL of a known architecture (${format:-unreadable})"; exit 1 ;;
esac

decorated=$(grep -E '^[[:space:]]*_[A-Za-z0-9_]+@[0-9]+[[:space:]]*=' "$def" | sed -E 's/^[[:space:]]*(_[^ =]+).*/\1/' | sort || true)
if [[ $arch == x64 ]]; then
  # x64 has no decoration: the same list without the underscore and the @N.
  expected=$(sed -E 's/^_//; s/@[0-9]+$//' <<<"$decorated" | sort)
  what="plain names"
else
  expected=$decorated
  what="decorated names"
fi
actual=$($objdump -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{f=1; next} f && /^[[:space:]]*\[/{print $NF; next} f{f=0}' | sort)
status=0
if [[ "$expected" != "$actual" ]]; then
  echo "$arch export table differs from $def:"
  diff <(echo "$expected") <(echo "$actual") || true
  status=1
else
  echo "$arch exports: $(echo "$expected" | grep -c . || true) $what, as listed"
fi

allowed='^(kernel32|ws2_32|msvcrt|user32|advapi32|ntdll)\.dll$'
imports=$($objdump -p "$dll" | awk '/DLL Name:/{print tolower($3)}' | sort -u)
for lib in $imports; do
  if ! [[ "$lib" =~ $allowed ]]; then
    echo "unexpected import: $lib"
    status=1
  fi
done
echo "$arch imports: $(echo $imports)"
exit $status
