#!/usr/bin/env bash
# quelvo.h in every dialect a host may compile it in: C89 (strict), C99, C11,
# C++98 and C++17, with gcc, clang, both MinGW compilers and clang in the MSVC
# dialect (32- and 64-bit). Each compiles a host of the header without a
# warning, and sees no macro of the header but its guard, QUELVO_CALL and
# QUELVO_API: none of the vocabulary's, and nothing else.
#
#   header_dialects.sh SOURCE_DIR
#
# There are no MSVC headers on this machine: the MSVC dialect takes clang's own
# <stddef.h> and <stdint.h> (-ffreestanding), the two the header includes,
# which every MSVC since 2010 ships as well.
set -uo pipefail
root="$1"
# shellcheck source=../../scripts/setup_debian.sh
source "$root/scripts/setup_debian.sh"
include="$root/include"
host="$root/tests/exports/header_host.c"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One #ifdef for each macro the vocabulary defines.
{
  echo '#include "quelvo.h"'
  sed -nE 's/^#define ([A-Za-z_][A-Za-z0-9_]*).*/\1/p' "$include/quelvo_vocabulary.h" | while read -r name; do
    printf '#ifdef %s\n#error "quelvo.h leaves the vocabulary'\''s %s defined"\n#endif\n' "$name" "$name"
  done
} >"$work/no_vocabulary.c"
printf '#include <stddef.h>\n#include <stdint.h>\n' >"$work/system_only.c"
printf '#include "quelvo.h"\n' >"$work/header_only.c"

# NAME C-COMPILER C++-COMPILER FLAGS...
compilers=(
  "gcc|gcc|g++|"
  "clang|$quelvo_clang_cc|$quelvo_clang_cxx|"
  "i686-w64-mingw32-gcc|i686-w64-mingw32-gcc|i686-w64-mingw32-g++|"
  "x86_64-w64-mingw32-gcc|x86_64-w64-mingw32-gcc|x86_64-w64-mingw32-g++|"
  "clang --target=i686-pc-windows-msvc|$quelvo_clang_cc|$quelvo_clang_cxx|--target=i686-pc-windows-msvc -ffreestanding"
  "clang --target=x86_64-pc-windows-msvc|$quelvo_clang_cc|$quelvo_clang_cxx|--target=x86_64-pc-windows-msvc -ffreestanding"
)
dialects=("c|-std=c89" "c|-std=c99" "c|-std=c11" "c++|-std=c++98" "c++|-std=c++17")
warnings=(-Wall -Wextra -Werror -pedantic-errors)

failed=0
report() {  # COMPILER DIALECT CHECK STATUS OUTPUT
  if [[ $4 -eq 0 ]]; then
    printf '  ok      %-40s %-10s %s\n' "$1" "$2" "$3"
  else
    printf '  FAILED  %-40s %-10s %s\n%s\n' "$1" "$2" "$3" "$5"
    failed=1
  fi
}

for row in "${compilers[@]}"; do
  IFS='|' read -r name cc cxx extra <<<"$row"
  read -ra flags <<<"$extra"
  if ! command -v "$cc" >/dev/null || ! command -v "$cxx" >/dev/null; then
    report "$name" "-" "compiler present (scripts/setup_debian.sh installs it)" 1 "  no $cc or $cxx"
    continue
  fi
  for dialect in "${dialects[@]}"; do
    IFS='|' read -r language std <<<"$dialect"
    compiler=$cc
    [[ $language == c++ ]] && compiler=$cxx
    out=$("$compiler" "${flags[@]}" -x "$language" "$std" "${warnings[@]}" -fsyntax-only -I "$include" "$host" 2>&1)
    report "$name" "$std" "a host compiles cleanly" $? "$out"
    out=$("$compiler" "${flags[@]}" -x "$language" "$std" "${warnings[@]}" -fsyntax-only -I "$include" \
      "$work/no_vocabulary.c" 2>&1)
    report "$name" "$std" "no macro of the vocabulary" $? "$out"
  done
  # Every macro the header adds to those of the two system headers it includes.
  defined() { "$cc" "${flags[@]}" -x c -std=c89 -dM -E -I "$include" "$1" | sed -nE 's/^#define ([A-Za-z0-9_]+).*/\1/p' | sort; }
  added=$(comm -13 <(defined "$work/system_only.c") <(defined "$work/header_only.c") | tr '\n' ' ')
  [[ $added == "QUELVO_API QUELVO_CALL QUELVO_H " ]]
  report "$name" "-std=c89" "defines only QUELVO_API QUELVO_CALL QUELVO_H" $? "  it defines: $added"
done
exit $failed
