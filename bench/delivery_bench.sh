#!/usr/bin/env bash
# Delivery timings of zelkomail (see delivery_bench.py), in a network
# namespace of its own inside the isolation harness.
# usage: bench/delivery_bench.sh [rounds] [queued messages]
# (zelkomail from $ZELKO_DIST_DIR, else built in build-bench/)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/bench_common.sh"
zelkomail_dist
exec_bench_python delivery_bench.py "$dist" "${1:-5}" "${2:-1000}"
