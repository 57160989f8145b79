#!/usr/bin/env bash
# The main job: a conveyor cell driven through quelvo against the bundled PLC
# simulator. Sets up a fresh Debian machine, builds the library and its tools,
# starts plcsim on a free loopback port, runs a whole cell cycle with quelvoctl
# while a watcher prints every status change, and stops the simulator.
#   scripts/demo.sh [--serve] [fx5u|fx|siemens]      (default fx5u; in any order)
# With --serve, quelvoctl serve shows the cell in a browser (it prints the URL),
# the demo waits until a page is open (at most 60 s), the cycle's commands go
# through the page's server a step a second, and the page stays up until Ctrl-C. Ctrl-C at any other time stops everything it started.
set -euo pipefail
usage="usage: scripts/demo.sh [--serve] [fx5u|fx|siemens]"
serve=0
kind=""
for arg in "$@"; do
  case "$arg" in
    --serve) serve=1 ;;
    fx5u|fx|siemens)
      [[ -z "$kind" || "$kind" == "$arg" ]] || { echo "demo.sh: two PLC kinds given ($kind, $arg)" >&2; echo "$usage" >&2; exit 2; }
      kind="$arg" ;;
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "demo.sh: unknown argument '$arg'" >&2; echo "$usage" >&2; exit 2 ;;
  esac
done
kind="${kind:-fx5u}"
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
  local pid
  for pid in "$serve_pid" "$watch_pid" "$sim_pid"; do
    [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The helpers run in sessions of their own, so a Ctrl-C reaches this script
# alone, which stops them in order.
trap 'echo; echo "== interrupted: stopping what the demo started"; exit 130' INT

# shellcheck source=wait_line.sh
source "$root/scripts/wait_line.sh"

echo "== starting plcsim $kind on a free port of 127.0.0.1"
setsid "$bin/plcsim" "$kind" --port 0 --port-file "$work/port" --delay 150 </dev/null >"$work/plcsim.log" 2>&1 &
sim_pid=$!
wait_for "$work/port" "$sim_pid" || { cat "$work/plcsim.log"; echo "plcsim did not start" >&2; exit 1; }
address="127.0.0.1:$(cat "$work/port")"
head -1 "$work/plcsim.log"

ctl() {
  echo "\$ quelvoctl --type $kind --address $address $*"
  "$bin/quelvoctl" --type "$kind" --address "$address" "$@"
}

if [[ $serve -eq 1 ]]; then
  echo "== serving the cell's page"
  setsid "$bin/quelvoctl" --type "$kind" --address "$address" serve --listen 127.0.0.1:0 \
    --labels "$root/tools/plcsim/cell_labels.json" --url-file "$work/url" </dev/null >"$work/serve.log" 2>&1 &
  serve_pid=$!
  wait_for "$work/url" "$serve_pid" || { cat "$work/serve.log"; echo "quelvoctl serve did not start" >&2; exit 1; }
  url=$(cat "$work/url")
  echo "open this URL in a browser: $url"
  # serve counts the open pages' event streams in its figures.
  echo "== waiting for a page to be open (at most 60 s)"
  for ((waited = 0; waited < 120; ++waited)); do
    streams=$(curl -sS "${url%%\?*}metrics" 2>/dev/null | sed -n 's/^quelvo_serve_event_streams \([0-9]*\)$/\1/p')
    [[ "${streams:-0}" -gt 0 ]] && break
    sleep 0.5
  done
  if [[ "${streams:-0}" -gt 0 ]]; then echo "   a page is open"; else echo "   no page opened: the cycle runs all the same"; fi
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
setsid "$bin/quelvoctl" --type "$kind" --address "$address" watch --interval 100 </dev/null >"$work/watch.log" 2>&1 &
watch_pid=$!
shown=0
# Prints the watcher's lines that have not been shown yet.
show_watch() {
  local count
  count=$(wc -l <"$work/watch.log")
  if ((count > shown)); then
    sed -n "$((shown + 1)),${count}p" "$work/watch.log" | sed 's/^/   watch: /'
    shown=$count
  fi
}
# The watcher's first line: it has read the cell once.
wait_for "$work/watch.log" "$watch_pid" || { cat "$work/watch.log"; echo "quelvoctl watch did not start" >&2; exit 1; }
show_watch

# step CHANGES COMMAND...: sends the command, then (CHANGES 1) waits for the
# watcher to report the cell's change, at most 3 s, and shows it.
step() {
  local changes="$1" before
  shift
  before=$(wc -l <"$work/watch.log")
  if [[ $serve -eq 1 ]]; then page_command "$@"; else ctl "$@"; fi
  if [[ $changes -eq 1 ]]; then
    wait_line "$work/watch.log" $((before + 1)) 'changed:' 3 || true
  fi
  show_watch
  # On the page, a step a second: a pace a person can follow.
  if [[ $serve -eq 1 ]]; then sleep 1; fi
}
echo "== one cell cycle"
step 1 initialize
step 0 test-mode off
step 1 open-door
step 1 a-forward
step 1 b-forward
step 1 c-forward
step 1 read-tags-success
step 1 scan-barcode-success
step 1 weighing-completed
step 1 a-stop
step 1 b-stop
step 1 c-stop
step 1 close-door

kill -TERM "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
watch_pid=""
show_watch

echo "== the status at the end of the cycle"
ctl status
if [[ $serve -eq 1 ]]; then
  # Here Ctrl-C is the way on: the page stops and the demo ends as usual. Set
  # before the line that says so, which a person (or a script) acts on at once.
  trap 'kill -TERM "$serve_pid" 2>/dev/null || true' INT
  echo "== the page stays up at $url until Ctrl-C"
  wait "$serve_pid" 2>/dev/null || wait "$serve_pid" 2>/dev/null || true
  trap 'echo; echo "== interrupted: stopping what the demo started"; exit 130' INT
  serve_pid=""
  echo
fi
echo "== stopping plcsim"
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "plcsim answered $(grep -c ' -> ' "$work/plcsim.log" || true) requests; its last lines:"
tail -3 "$work/plcsim.log"
echo "== done: the library is $bin/libquelvo.so, the tools are $bin/plcsim and $bin/quelvoctl"
