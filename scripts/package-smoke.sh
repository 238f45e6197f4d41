#!/usr/bin/env bash
# Inside a desktop session (scripts/gui-session.sh), with the installed copy under ROOT
# first on PATH and in XDG_DATA_DIRS: starts it, waits for its window and for the link
# schemes to name the installed launcher entry (no handler entry of its own), opens a
# link with xdg-open as a session without a desktop does, and ends it with SIGTERM.
set -euo pipefail
root=$1
id=com.wexo318.quorvi
say() { echo "[package] $*"; }
die() { echo "[package] FAILED: $*" >&2; [ -f "$log" ] && cat "$log" >&2; exit 1; }
# Polls CMD every tenth of a second for at most SECONDS.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
windows() { xdotool search --onlyvisible --name '^Quorvi$' 2>/dev/null | wc -l; }
one_window() { [ "$(windows)" = 1 ]; }
launcher_is_default() {
  [ "$(xdg-mime query default x-scheme-handler/quorvi)" = "$id.desktop" ] &&
    [ "$(xdg-mime query default x-scheme-handler/clash)" = "$id.desktop" ]
}

log=$(mktemp)
[ "$(command -v quorvi)" = "$root/usr/bin/quorvi" ] || die "quorvi on PATH is $(command -v quorvi)"
NO_AT_BRIDGE=1 quorvi > "$log" 2>&1 &
app=$!
wait_for 60 one_window || die "no window"
wait_for 30 launcher_is_default || die "the schemes do not name $id.desktop"
[ ! -e "$XDG_DATA_HOME/applications/$id.desktop-handler.desktop" ] || die "a handler entry was written"
say "installed start: window shown, schemes registered to $id.desktop"

# The link goes to the running instance: the second start ends and no second window opens.
env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION NO_AT_BRIDGE=1 \
  timeout 30 xdg-open 'quorvi://install-config?url=https%3A%2F%2F127.0.0.1%3A8443%2Fsub' || die "xdg-open"
kill -0 "$app" || die "the running instance ended"
one_window || die "$(windows) windows"
say "xdg-open reached the running instance"

# The page and network processes end after the program, on their own: they are waited
# for too, or the folder they still write (the shader cache) is removed under them.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}
helpers=$(descendants "$app")
all_gone() {
  local pid
  for pid in $helpers; do kill -0 "$pid" 2>/dev/null && return 1; done
  return 0
}
kill -TERM "$app"
status=0
wait "$app" || status=$?
[ "$status" = 0 ] || die "exit status $status"
wait_for 30 all_gone || die "processes of the program still running: $helpers"
rm -f "$log"
