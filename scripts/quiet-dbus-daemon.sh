#!/bin/sh
# The session bus of a desktop session of our own (scripts/gui-session.sh), with its
# output and that of every service it starts sent nowhere. A service it started (the
# accessibility bus, which the toolkit asks for) inherited the session's output, and one
# that outlived the session held a test's output open: the test runner then waited for
# its end until the test's time-out, long after the test had passed. The bus address
# reaches dbus-run-session through a descriptor of its own, not through this output.
exec dbus-daemon "$@" </dev/null >/dev/null 2>&1
