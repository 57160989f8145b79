#!/usr/bin/env bash
# The main job: a conveyor cell driven through quelvo against the bundled PLC
# simulator. Sets up a fresh Debian machine, builds the library and its tools,
# starts plcsim on a free loopback port, runs a whole cell cycle with quelvoctl
# while a watcher prints every status change, and stops the simulator.
#   scripts/demo.sh [--serve] [fx5u|fx|siemens]      (default fx5u)
# With --serve, quelvoctl serve shows the cell in a browser (it prints the URL),
# the cycle's commands go through the page's server, and the page stays up
# until Ctrl-C.
set -euo pipefail
serve=0
if [[ "${1:-}" == "--serve" ]]; then serve=1; shift; fi
kind="${1:-fx5u}"
case "$kind" in fx5u|fx|siemens) ;; *) echo "usage: scripts/demo.sh [--serve] [fx5u|fx|siemens]" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=setup_debian.sh
source "$root/scripts/setup_debian.sh"
quelvo_ensure_packages "${quelvo_demo_packages[@]}"
if [[ $serve -eq 1 ]]; then quelvo_ensure_packages curl; fi

build="$root/build/demo"
mkdir -p "$root/build"
echo "== building libquelvo.so, plcsim and quelvoctl in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELVO_BUILD_TESTS=OFF >"$build.cmake.log" 2>&1 \
  || { cat "$build.cmake.log"; exit 1; }
ninja -C "$build" quelvo plcsim quelvoctl >"$build.ninja.log" 2>&1 || { tail -30 "$build.ninja.log"; exit 1; }
bin="$build/bin"

work=$(mktemp -d)
sim_pid=""
watch_pid=""
serve_pid=""
cleanup() {
  [[ -n "$serve_pid" ]] && kill -TERM "$serve_pid" 2>/dev/null || true
  [[ -n "$watch_pid" ]] && kill -TERM "$watch_pid" 2>/dev/null || true
  [[ -n "$sim_pid" ]] && kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting plcsim $kind on a free port of 127.0.0.1"
"$bin/plcsim" "$kind" --port 0 --port-file "$work/port" --delay 150 </dev/null >"$work/plcsim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
[[ -s "$work/port" ]] || { cat "$work/plcsim.log"; echo "plcsim did not start" >&2; exit 1; }
address="127.0.0.1:$(cat "$work/port")"
head -1 "$work/plcsim.log"

ctl() {
  echo "\$ quelvoctl --type $kind --address $address $*"
  "$bin/quelvoctl" --type "$kind" --address "$address" "$@"
}

if [[ $serve -eq 1 ]]; then
  echo "== serving the cell's page"
  "$bin/quelvoctl" --type "$kind" --address "$address" serve --listen 127.0.0.1:0 \
    --labels "$root/tools/plcsim/cell_labels.json" --url-file "$work/url" >"$work/serve.log" 2>&1 &
  serve_pid=$!
  for _ in $(seq 100); do [[ -s "$work/url" ]] && break; sleep 0.05; done
  [[ -s "$work/url" ]] || { cat "$work/serve.log"; echo "quelvoctl serve did not start" >&2; exit 1; }
  url=$(cat "$work/url")
  echo "open this URL in a browser: $url"
fi

# With the page up, a command goes through its server, so that the page's
# timeline marks it; the names are quelvoctl's ("test-mode off" is test-mode-off).
page_command() {
  local name="$1"; [[ $# -eq 2 ]] && name="$1-$2"
  echo "\$ POST /api/command {\"command\":\"$name\"}"
  curl -sS --fail-with-body -X POST -H "X-Quelvo-Token: ${url##*token=}" -H 'Content-Type: application/json' \
    -d "{\"command\":\"$name\"}" "${url%%\?*}api/command" | sed 's/^/   /'
}

echo "== watching the cell status (changes only)"
"$bin/quelvoctl" --type "$kind" --address "$address" watch --interval 100 > >(sed -u 's/^/   watch: /') &
watch_pid=$!
sleep 0.5

step() {
  if [[ $serve -eq 1 ]]; then page_command "$@"; else ctl "$@"; fi
  sleep 0.4
}
echo "== one cell cycle"
step initialize
step test-mode off
step open-door
step a-forward
step b-forward
step c-forward
step read-tags-success
step scan-barcode-success
step weighing-completed
step a-stop
step b-stop
step c-stop
step close-door

kill -TERM "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
sleep 0.2
watch_pid=""

echo "== the status at the end of the cycle"
ctl status
if [[ $serve -eq 1 ]]; then
  echo "== the page stays up at $url until Ctrl-C"
  trap 'kill -TERM "$serve_pid" 2>/dev/null || true' INT
  wait "$serve_pid" || wait "$serve_pid" || true
  trap - INT
  serve_pid=""
fi
echo "== stopping plcsim"
kill -TERM "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "plcsim answered $(grep -c ' -> ' "$work/plcsim.log" || true) requests; its last lines:"
tail -3 "$work/plcsim.log"
echo "== done: the library is $bin/libquelvo.so, the tools are $bin/plcsim and $bin/quelvoctl"
