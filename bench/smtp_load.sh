#!/usr/bin/env bash
# zelkomail under parallel sessions of Postfix's smtp-source, its spool
# drained to smtp-sink (see smtp_load.py), on a Release build, in a network
# namespace of its own inside the isolation harness.
# usage: bench/smtp_load.sh [[sink:]SESSIONS:MESSAGES[:drain] | idle:N]...
#   default: 10:200 100:1000 500:2000:drain sink:500:2000 idle:200
#   (sink:S:M runs smtp-source against smtp-sink itself; idle:N holds N
#   greeted connections open)
#   ZELKO_DIST_DIR: run the binaries of another build instead
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/bench_common.sh"
zelkomail_dist
exec_bench_python smtp_load.py "$dist" "$@"
