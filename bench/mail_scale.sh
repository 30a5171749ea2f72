#!/usr/bin/env bash
# The engine at scale: zelkomail (ZELKOMAIL_PACING=off) beside a full Postfix
# relay, in clear text and with STARTTLS, three runs side by side (see
# mail_scale.py), on a RelWithDebInfo build, in a network namespace of its
# own inside the isolation harness; about 15 minutes.
# usage: bench/mail_scale.sh
#   RUNS=3  PARTS="ack fresh load"  MODES="plain tls"  LOAD="10:1000 100:2000"
#   ACK_RECIPIENTS=1000  DEFERRED=10000  FRESH_SAMPLES=5  STALL_SECONDS=20
#   PROFILE="zelkomail postfix" PROFILE_DIR (perf profiles of the load runs)
#   ZELKO_DIST_DIR (another build: zelkomail, qzctl and zelko-user)
# A quick check (about 2 minutes):
#   RUNS=1 DEFERRED=1000 ACK_RECIPIENTS=100 FRESH_SAMPLES=3 LOAD="10:200 100:400" bench/mail_scale.sh
# Needs root: Postfix's master runs as root with mail_owner postfix.
set -euo pipefail
. "$(dirname "$0")/bench_common.sh"
mail_bench mail_scale.py
