#!/usr/bin/env bash
# Checks quelvo.dll: its export table holds exactly the decorated names that
# exports/quelvo.def lists as implemented, and it imports only Windows' own DLLs.
set -euo pipefail
dll="$1"
def="$2"
objdump=i686-w64-mingw32-objdump

expected=$(grep -E '^[[:space:]]*_[A-Za-z0-9_]+@[0-9]+[[:space:]]*=' "$def" | sed -E 's/^[[:space:]]*(_[^ =]+).*/\1/' | sort || true)
actual=$($objdump -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{f=1; next} f && /^[[:space:]]*\[/{print $NF; next} f{f=0}' | sort)
status=0
if [[ "$expected" != "$actual" ]]; then
  echo "export table differs from $def:"
  diff <(echo "$expected") <(echo "$actual") || true
  status=1
else
  echo "exports: $(echo "$expected" | grep -c . || true) decorated names, as listed"
fi

allowed='^(kernel32|ws2_32|msvcrt|user32|advapi32|ntdll)\.dll$'
imports=$($objdump -p "$dll" | awk '/DLL Name:/{print tolower($3)}' | sort -u)
for lib in $imports; do
  if ! [[ "$lib" =~ $allowed ]]; then
    echo "unexpected import: $lib"
    status=1
  fi
done
echo "imports: $(echo $imports)"
exit $status
