#!/usr/bin/env bash
# Delivery timings of zelkomail (see delivery_bench.py), in a network
# namespace of its own inside the isolation harness.
# usage: bench/delivery_bench.sh [rounds] [queued messages]
# (zelkomail from $ZELKO_DIST_DIR, else built in build-bench/)
set -euo pipefail
. "$(dirname "$0")/bench_common.sh"
mail_bench delivery_bench.py "${1:-5}" "${2:-1000}"
