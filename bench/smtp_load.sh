#!/usr/bin/env bash
# zelkomail under parallel sessions of Postfix's smtp-source, its spool
# drained to smtp-sink (see smtp_load.py), on a Release build, in a network
# namespace of its own inside the isolation harness.
# usage: bench/smtp_load.sh [SESSIONS:MESSAGES[:drain]]...
#   default: 10:200 100:1000 500:2000:drain
#   ZELKO_DIST_DIR: run the binaries of another build instead
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${ZELKO_DIST_DIR:-}
if [[ -z "$dist" ]]; then
  . "$root/bench/release_build.sh"
  release_build zelkomail
  dist="$root/build-bench/dist"
fi
exec "$root/scripts/isolate.sh" -- "$root/tests/e2e/mailserver/run_in_own_namespace.sh" \
  /usr/bin/python3 "$root/bench/smtp_load.py" "$(realpath "$dist")" "$@"
