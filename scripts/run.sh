#!/usr/bin/env bash
# Installs what building and running need, builds the product into
# build/dist/ and starts it there (build/dist is the manager's source folder:
# the programs, the package and the servers' files live side by side).
#
# With a display, the manager QzManager starts. Without one, the mail server
# and the chat server run in the foreground until Ctrl-C (nothing is left
# running afterwards), and the qzctl commands that manage instances from a
# terminal are shown.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
log="$top/build/run.log"
mkdir -p "$top/build"
: > "$log"

# Runs one step with its output in the log; on failure shows the log's end.
step() {
  local title=$1
  shift
  echo "== $title"
  if ! "$@" >> "$log" 2>&1; then
    echo "FAILED: $title. The last lines of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

step "Installing missing Debian packages" "$top/scripts/setup.sh" "$top/scripts/packages.txt"
step "Building into $top/build (log: $log)" "$top/scripts/build.sh" "$top/build" -DZELKO_TESTS=OFF
dist="$top/build/dist"
cd "$dist"

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x ./QzManager ]]; then
  echo "== Starting QzManager in $dist"
  exec ./QzManager
fi

echo "== No display: QzManager needs a desktop session (DISPLAY or WAYLAND_DISPLAY)."
# Port 25 needs root; others get a port of their own unless they chose one.
if [[ -z "${ZELKOMAIL_PORT:-}" && $(id -u) -ne 0 ]]; then
  export ZELKOMAIL_PORT=2525
fi

pids=()
stop() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT INT TERM

# Starts a server in the foreground group and tells whether it stayed up.
start_server() {
  local name=$1 ports=$2
  "./$name" &
  local pid=$!
  sleep 1
  if kill -0 "$pid" 2>/dev/null; then
    pids+=("$pid")
    echo "== Started $name (pid $pid) on $ports"
  else
    wait "$pid" || true
    echo "== $name failed to start (see the line above)" >&2
  fi
}
start_server zelkomail "port ${ZELKOMAIL_PORT:-25}, spool folders in $dist"
start_server zelkochat "ports 2062-2064"

cat <<EOT
Instances are managed from a terminal with qzctl, run in $dist:
  ./qzctl install /srv/zelko8080 8080 "My site"   unpack zelko.cab and register it
  ./qzctl list                                    folder, port, status, description
  ./qzctl start /srv/zelko8080                    (a row is named by folder or port)
  ./qzctl --yes info 8080 --port 8081 --description "Moved"
  ./qzctl stop 8081
  ./qzctl --yes remove 8081
EOT
if [[ ${#pids[@]} -eq 0 ]]; then
  exit 1
fi
echo "Press Ctrl-C to stop the servers."
wait
