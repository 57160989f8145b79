#!/usr/bin/env bash
# Runs a command while COM7 and COM8 of the Wine prefix are the two ends of a
# socat pseudo-terminal pair, and COM12 and COM13 the ends of another, then
# puts back whatever those links were. The FX serial tests under Wine open
# COM7 (or COM12, a port that opens only as \\.\COM12) for the library and
# serve COM8 (COM13).
#
#   bash tests/fx_serial/wine_com_pair.sh ctest --test-dir build/win32 -j8
#
# WINEPREFIX selects the prefix (default ~/.wine); the command inherits it.
set -eu
# shellcheck source=../../scripts/wait_line.sh
. "$(dirname "$0")/../../scripts/wait_line.sh"

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGUMENT...]" >&2
    exit 2
fi
if ! command -v socat >/dev/null 2>&1; then
    echo "$0: socat is not installed" >&2
    exit 2
fi

prefix=${WINEPREFIX:-$HOME/.wine}
devices=$prefix/dosdevices
if [ ! -d "$devices" ]; then
    # A fresh prefix: let Wine create it first.
    WINEPREFIX=$prefix WINEDEBUG=-all "${WINELOADER:-wine}" wineboot -i >/dev/null 2>&1 || true
fi
if [ ! -d "$devices" ]; then
    echo "$0: $devices does not exist" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wine_com_pair.XXXXXX")
# Library end and peer end of each pair.
pairs="com7:com8 com12:com13"
names="com7 com8 com12 com13"
socat_pids=

cleanup() {
    for name in $names; do
        rm -f "$devices/$name"
        if [ -e "$work/saved.$name" ] || [ -L "$work/saved.$name" ]; then
            mv "$work/saved.$name" "$devices/$name"
        fi
    done
    for pid in $socat_pids; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for pair in $pairs; do
    a=${pair%%:*}
    b=${pair#*:}
    # -d -d: socat notes each end and then the start of its transfer loop,
    # which comes once both links are there.
    socat -d -d pty,raw,echo=0,link="$work/$a" pty,raw,echo=0,link="$work/$b" </dev/null >"$work/socat.$a.log" 2>&1 &
    pid=$!
    socat_pids="$socat_pids $pid"
    if ! wait_line "$work/socat.$a.log" 1 "starting data transfer loop" 10 "$pid" ||
        [ ! -e "$work/$a" ] || [ ! -e "$work/$b" ]; then
        echo "$0: socat did not open the pair $a/$b" >&2
        cat "$work/socat.$a.log" >&2
        exit 1
    fi
done

for name in $names; do
    if [ -e "$devices/$name" ] || [ -L "$devices/$name" ]; then
        mv "$devices/$name" "$work/saved.$name"
    fi
    ln -s "$(readlink -f "$work/$name")" "$devices/$name"
done

set +e
"$@"
status=$?
set -e
exit "$status"
