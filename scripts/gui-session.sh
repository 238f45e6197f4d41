#!/usr/bin/env bash
# Runs a command in a desktop session of its own: a private D-Bus session bus and an
# Xvfb display of 1600x1000 at 24 bits. The window tests and benchmarks run inside it.
# Display numbers start at a random point so parallel sessions rarely race for one.
# The display is marked as managed first, as a desktop's window manager marks it
# (scripts/session-wm-check.py says why). The bus and what it starts write nowhere
# (scripts/quiet-dbus-daemon.sh says why).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec dbus-run-session --dbus-daemon="$here/quiet-dbus-daemon.sh" -- xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1600x1000x24 -nolisten tcp" \
  sh -c '"$0" && exec "$@"' "$here/session-wm-check.py" "$@"
