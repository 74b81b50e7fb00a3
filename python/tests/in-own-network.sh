#!/usr/bin/env bash
# Runs the command in a network namespace of its own: loopback up and one
# multicast-capable interface (a veth pair) at 10.213.0.1, named to the tests
# by CL_NETNS_ADDRESS. Where namespaces are not allowed it runs the command as
# it is, and the tests that need one skip.
set -euo pipefail
if unshare --net true 2>/dev/null; then
  exec unshare --net bash -c '
    set -e
    ip link set lo up
    ip link add cl-a type veth peer name cl-b
    ip addr add 10.213.0.1/24 dev cl-a
    ip link set cl-a up
    ip link set cl-b up
    CL_NETNS_ADDRESS=10.213.0.1 exec "$@"' bash "$@"
fi
echo "no network namespace here (unshare --net failed): tests that need one skip" >&2
exec "$@"
