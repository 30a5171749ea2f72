#!/usr/bin/env bash
# Saves pictures of the manager's main window and of each dialog into
# docs/screenshots/, taken under Xvfb with sample rows in the list.
# usage: screenshots.sh [build-folder]   (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
program="$build/dist/QzManager"
out="$top/docs/screenshots"
[[ -x "$program" ]] || { echo "no $program: build first" >&2; exit 1; }
mkdir -p "$out"

# One picture inside an X server of its own: start the manager, wait for the
# window (and the dialog) to be drawn, take the whole screen, trim the empty
# background, end the manager.
shot() {
  local which=$1 name=$2
  local runtime
  runtime=$(mktemp -d)
  XDG_RUNTIME_DIR=$runtime QZMANAGER_SCREENSHOT=$which ZELKO_REGISTRY_ROOT=$runtime/registry \
    xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
      "$1" & pid=$!
      sleep 3
      import -window root "$2"
      kill "$pid"; wait "$pid" 2>/dev/null || true
    ' shot "$program" "$runtime/full.png"
  convert "$runtime/full.png" -trim +repage "$out/$name.png"
  rm -rf "$runtime"
  echo "$out/$name.png"
}

shot main main-window
shot about about-dialog
shot info service-information
shot new new-zelko-service
shot browse browse-folder
shot progress install-progress
