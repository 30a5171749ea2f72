#!/usr/bin/env bash
# STARTTLS in and out: zelkomail (unpaced) beside Postfix, both with the same
# certificate (see mail_tls.py), on a RelWithDebInfo build, in a network
# namespace of its own inside the isolation harness; about 6 minutes.
# usage: bench/mail_tls.sh
#   RUNS=3  PARTS="receive relay idle"  MODES="tls plain"
#   RECEIVE=10:1000  RELAY=10:1000  IDLE=500  (SESSIONS:MESSAGES, sessions)
#   PROFILE="zelkomail postfix" (perf profiles, as mail_scale.sh)
#   ZELKO_DIST_DIR (another build: zelkomail, qzctl and zelko-user)
# Needs root: Postfix's master runs as root with mail_owner postfix.
set -euo pipefail
. "$(dirname "$0")/bench_common.sh"
mail_bench mail_tls.py
