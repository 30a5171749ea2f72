#!/usr/bin/env bash
# Installs what building and running need, builds the product into
# build/dist/ and starts it there (build/dist is the manager's source folder:
# the programs, the package and the servers' files live side by side).
#
# With a display, the manager QzManager starts. Without one, the mail server
# and the chat server are started with qzctl and run until Ctrl-C, which
# stops them with qzctl (nothing is left running afterwards), and the qzctl
# commands that manage instances from a terminal are shown.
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

# The servers are started and stopped through the manager's own commands
# (qzctl), so their pid files exist and a later QzManager or qzctl finds
# them; they run detached, and Ctrl-C here stops them the same way.
started=()
sleeper=
stop() {
  trap - EXIT INT TERM
  for name in "${started[@]}"; do
    ./qzctl --yes stop "$name" || true
  done
  [[ -z "$sleeper" ]] || kill "$sleeper" 2>/dev/null || true
}
trap stop EXIT INT TERM

for name in zelkomail zelkochat; do
  if ./qzctl start "$name"; then
    started+=("$name")
    echo "== Started $name"
  else
    echo "== $name failed to start (see the lines above)" >&2
  fi
done
./qzctl list

cat <<EOT
Instances are managed from a terminal with qzctl (it works in $dist
wherever it is started from):
  $dist/qzctl install /srv/zelko8080 8080 "My site"   unpack zelko.cab and register it
  $dist/qzctl list                                    folder, port, status, description
  $dist/qzctl start /srv/zelko8080                    (a row is named by folder or port)
  $dist/qzctl --yes info 8080 --port 8081 --description "Moved"
  $dist/qzctl stop 8081
  $dist/qzctl --yes remove 8081
EOT
if [[ ${#started[@]} -eq 0 ]]; then
  exit 1
fi
echo "Press Ctrl-C to stop the servers."
# A wait for a background sleep, so a stop signal is taken at once.
sleep infinity &
sleeper=$!
wait "$sleeper"
