#!/usr/bin/env bash
# Saves pictures of the manager's main window and of each dialog into
# docs/screenshots/, taken under Xvfb with real rows: two instances installed
# with qzctl from the build's zelko.cab (one of them started), the mail server
# (on ZELKOMAIL_PORT) and the chat server running. Runs inside the isolation
# harness (it re-executes itself there); the instances live on a private
# /srv of the harness's own.
# usage: screenshots.sh [build-folder]   (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$top/build}")
[[ -x "$build/dist/QzManager" ]] || { echo "no $build/dist/QzManager: build first" >&2; exit 1; }
if [[ "${ZELKO_ISOLATED:-}" != "1" ]]; then
  exec "$top/scripts/isolate.sh" -- "$0" "$build"
fi

out="$top/docs/screenshots"
mkdir -p "$out"
work=$(mktemp -d /tmp/zelko-shots.XXXXXX)
chmod 700 "$work"
# The source folder: a copy of build/dist, so the servers' own files (pid
# files, spool folders) stay out of the build.
source="$work/source"
cp -r "$build/dist" "$source"
mount -t tmpfs tmpfs /srv
export ZELKO_REGISTRY_ROOT="$work/registry" XDG_RUNTIME_DIR="$work" ZELKOMAIL_PORT=2525 ZELKOWEB_STOP_GRACE=1

stop_all() {
  cd "$source"
  for file in zelkomail.pid zelkochat.pid /srv/*/data/parent.pid /srv/*/data/child.pid; do
    [[ -f "$file" ]] || continue
    while read -r pid; do [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true; done < <(cat "$file"; echo)
  done
  sleep 1
  umount /srv 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT

cd "$source"
./qzctl --yes install /srv/zelko8080 8080 "Intranet" >/dev/null
./qzctl --yes install /srv/zelko8081 8081 "Test site" >/dev/null
./qzctl --yes start 8080 >/dev/null || true  # a late start report: the port tells below
./qzctl --yes start zelkomail >/dev/null
./qzctl --yes start zelkochat >/dev/null
for _ in $(seq 50); do
  ./qzctl list | grep -q "^/srv/zelko8080.*Running" && break
  sleep 0.2
done
./qzctl list

# One picture inside an X server of its own: start the manager, wait for the
# window (and the dialog) to be drawn, take the whole screen, trim the empty
# background, end the manager.
shot() {
  local which=$1 name=$2
  QZMANAGER_SCREENSHOT=$which xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
      ./QzManager & pid=$!
      sleep 4
      import -window root "$1"
      kill "$pid"; wait "$pid" 2>/dev/null || true
    ' shot "$work/full.png"
  convert "$work/full.png" -trim +repage "$out/$name.png"
  echo "$out/$name.png"
}

shot main main-window
shot about about-dialog
shot info service-information
shot new new-zelko-service
shot browse browse-folder
shot progress install-progress
