# shellcheck shell=bash
# Waits on a peer's own record, by events, with every wait bounded in time.
# Sourced by the scripts that start a peer and then talk to it.

# wait_line FILE LINE PATTERN SECONDS [PID]: until a line of FILE, from line
# LINE on, matches PATTERN (FILE may not be there yet), at most SECONDS, or
# until PID ends. tail follows FILE by its events (inotify), with no polling;
# it is stopped here, not left to notice a closed pipe at its next line. A
# FILE not there yet is made, empty: tail looks for a missing file only once a
# second, while it follows one that is there (and its replacement, as a writer
# that renames or deletes it first makes) by its events.
wait_line() {
  local fd follower found=1
  [[ -e "$1" ]] || : >>"$1"
  local follow=(tail -n "+$2" -F "$1")
  [[ $# -ge 5 ]] && follow+=(--pid="$5")
  exec {fd}< <(exec timeout "$4" "${follow[@]}" 2>/dev/null)
  follower=$!
  grep -m 1 -q -e "$3" <&"$fd" && found=0
  kill "$follower" 2>/dev/null || true
  exec {fd}<&-
  return $found
}

# wait_for FILE PID [SECONDS]: until FILE has a line (at most SECONDS, 10 if
# not given), or PID ends.
wait_for() { wait_line "$1" 1 . "${3:-10}" "$2"; }
