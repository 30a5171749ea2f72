#!/bin/sh
# Runs a command in a network namespace of its own (nested in the test
# harness), so that it can use a fixed port such as 25.
set -e
exec unshare -n sh -c 'ip link set lo up && ip addr add 127.0.1.1/32 dev lo && exec "$@"' sh "$@"
