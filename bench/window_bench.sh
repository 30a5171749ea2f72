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
if [[ "${ZELKO_ISOLATED:-}" != "1" ]]; then
  binary=""
  if [[ $# -gt 0 && "$1" != --* ]]; then
    binary=$1
    shift
  fi
  if [[ -z "$binary" ]]; then
    flock /tmp/zelko-build.lock cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DZELKO_SANITIZE=OFF -DZELKO_TESTS=OFF >/dev/null
    flock /tmp/zelko-build.lock cmake --build "$root/build-bench" --target window_bench -j2 >/dev/null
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
