#!/usr/bin/env bash
# Runs a command in network and mount namespaces of its own: loopback up, mounts private
# to it, a tmpfs over /run (so `ip netns add` stays private) and a resolv.conf naming
# 127.0.0.1 bound over the system's. Everything it sets up vanishes with the process.
# Tests that need addresses of their own on lo (and their own DNS servers) run in it.
#
# It needs root. Without it the command runs as it is, with QUORVI_TEST_NETNS_SKIP
# saying why, and the tests that need the namespace end skipped with that reason.
set -euo pipefail
if [[ $(id -u) -ne 0 ]]; then
  export QUORVI_TEST_NETNS_SKIP="needs root for private network and mount namespaces"
  exec "$@"
fi
if ! unshare --net --mount true 2>/dev/null; then
  export QUORVI_TEST_NETNS_SKIP="cannot create network and mount namespaces here"
  exec "$@"
fi
exec unshare --net --mount --propagation private -- bash -c '
  set -euo pipefail
  ip link set lo up
  mount -t tmpfs -o mode=0755 tmpfs /run
  target=$(readlink -f /etc/resolv.conf)
  if [[ $target == /run/* ]]; then
    # A link into /run now points into the fresh tmpfs: the file is made there.
    mkdir -p "$(dirname "$target")"
    printf "nameserver 127.0.0.1\n" > "$target"
  else
    printf "nameserver 127.0.0.1\n" > /run/quorvi-resolv.conf
    mount --bind /run/quorvi-resolv.conf "$target"
  fi
  export QUORVI_TEST_NETNS=1
  exec "$@"' netns-session "$@"
