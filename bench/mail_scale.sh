#!/usr/bin/env bash
# zelkomail paced, zelkomail unpaced (ZELKOMAIL_PACING=off) and a full
# Postfix relay side by side (see mail_scale.py), on a Release build, in a
# network namespace of its own inside the isolation harness.
# usage: bench/mail_scale.sh
#   ACK_RECIPIENTS="1 10 100 1000"  DEFERRED="0 1000 10000"  FRESH_SAMPLES=5
#   IDLE_SECONDS=15  LOAD="1:200 10:1000 100:2000 500:2000"
#   PACED_LOAD="1:20 10:100 100:300 500:500"  SERVERS="paced unpaced postfix"
#   PARTS="ack fresh load"  ZELKO_DIST_DIR (another build)
# Needs root: Postfix's master runs as root with mail_owner postfix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/bench_common.sh"
zelkomail_dist
exec_bench_python mail_scale.py "$dist"
