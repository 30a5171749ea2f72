#!/usr/bin/env bash
# Installs what is missing, builds the product into build/dist/ and starts it
# there (build/dist is the manager's source folder: the programs, the package
# and the servers' files live side by side).
#
# With a display, the manager QzManager starts. Without one (or before the
# manager is built), the mail server and the chat server are started in the
# foreground; Ctrl-C stops them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
dist="$top/build/dist"
cd "$dist"

if [[ -x ./QzManager && -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "Starting QzManager in $dist"
  exec ./QzManager
fi

# Port 25 needs root; others get a port of their own unless they chose one.
if [[ -z "${ZELKOMAIL_PORT:-}" && $(id -u) -ne 0 ]]; then
  export ZELKOMAIL_PORT=2525
fi

pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait || true
}
trap stop EXIT INT TERM

if [[ -x ./zelkomail ]]; then
  ./zelkomail &
  pids+=($!)
  echo "Started zelkomail (pid $!) on port ${ZELKOMAIL_PORT:-25}, spool folders in $dist"
fi
if [[ -x ./zelkochat ]]; then
  ./zelkochat &
  pids+=($!)
  echo "Started zelkochat (pid $!) on ports 2062-2064"
fi
if [[ ${#pids[@]} -eq 0 ]]; then
  echo "Nothing to start yet in $dist"
  exit 0
fi
[[ -x ./zelko ]] && echo "Instances run with: $dist/zelko -p PORT -d FOLDER -m \"$dist\" (package: $dist/zelko.cab)"
echo "Press Ctrl-C to stop."
wait
