#!/usr/bin/env bash
# The manager window's responsiveness: the longest gap between two turns of
# its event loop during a refresh of 50 instances and during a stop that
# polls, against the blocking design. Runs inside the isolation harness (it
# re-executes itself there) on Qt's offscreen platform.
#
# usage: bench/window_bench.sh [WINDOW_BENCH_BINARY] [--divisor N]
#   default binary: a Release build made in build-bench/ (no sanitizers)
#   --divisor N shortens every wait N times (the real waits take ~2 minutes)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/bench_common.sh"
if [[ "${ZELKO_ISOLATED:-}" != "1" ]]; then
  binary=""
  if [[ $# -gt 0 && "$1" != --* ]]; then
    binary=$1
    shift
  fi
  if [[ -z "$binary" ]]; then
    release_build window_bench
    binary="$root/build-bench/bench/window_bench"
  fi
  exec "$root/scripts/isolate.sh" -- "$0" "$(realpath "$binary")" "$@"
fi

binary=$1
shift
runtime=$(mktemp -d /tmp/zelko-window-bench.XXXXXX)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$runtime "$binary" "$@"
