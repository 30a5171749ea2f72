#!/usr/bin/env bash
# The paced zelkomail under parallel sessions of Postfix's smtp-source, its
# spool drained to smtp-sink (see smtp_load.py), on a RelWithDebInfo build,
# in a network namespace of its own inside the isolation harness.
# usage: bench/smtp_load.sh [[sink:]SESSIONS:MESSAGES[:drain] | idle:N]...
#   default: 10:200 100:1000 500:2000:drain sink:500:2000 idle:200
#   (sink:S:M runs smtp-source against smtp-sink itself; idle:N holds N
#   greeted connections open)
#   ZELKO_DIST_DIR: run the binaries of another build instead
set -euo pipefail
. "$(dirname "$0")/bench_common.sh"
mail_bench smtp_load.py "$@"
