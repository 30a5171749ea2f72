#!/usr/bin/env bash
# Runs the whole suite on a loaded machine, to find tests that pass by luck:
# RUNS times (default 5) the README's test command (both of its stages),
# then the same tests once in an optimised build (RelWithDebInfo, no
# sanitizers, into build-opt/), where timing faults that the slow sanitizer
# build hides show up; all beside `stress-ng --cpu 2`. Prints one line per
# run and a count of failed runs; exits 0 only when every run passed.
# Not part of CI (it takes an hour or more).
# usage: stress-test.sh [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
"$top/scripts/setup.sh" "$top/scripts/packages.txt" "$top/scripts/packages-test.txt" "$top/scripts/packages-stress.txt"

stress-ng --cpu 2 --quiet &
hog=$!
trap 'kill $hog 2>/dev/null || true; wait $hog 2>/dev/null || true' EXIT
logs=$(mktemp -d /tmp/zelko-stress.XXXXXX)
echo "logs in $logs; load beside the suite: stress-ng --cpu 2 (pid $hog)"

lines=()
failures=0
record() {  # record NAME LOG COMMAND...
  local name=$1 log=$2 start=$SECONDS
  shift 2
  if "$@" >"$log" 2>&1; then
    lines+=("$name: passed in $((SECONDS - start)) s")
  else
    lines+=("$name: FAILED in $((SECONDS - start)) s, see $log")
    failures=$((failures + 1))
  fi
  echo "${lines[-1]} (load average $(cut -d' ' -f1-3 /proc/loadavg))"
}

optimised() {
  "$top/scripts/build.sh" "$top/build-opt" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    "$top/scripts/isolate.sh" -- ctest --test-dir "$top/build-opt" --output-on-failure -j2
}

for ((i = 1; i <= runs; ++i)); do
  record "run $i of scripts/test.sh" "$logs/test-$i.log" "$top/scripts/test.sh"
done
record "optimised build, every test" "$logs/optimised.log" optimised

echo "== Summary: $failures of $((runs + 1)) runs failed"
printf '  %s\n' "${lines[@]}"
for log in "$logs"/*.log; do
  grep -h "tests passed\|The following tests FAILED\|(Failed)\|(Timeout)\|Summary\|passed$\|FAILED$" "$log" |
    sed "s|^|  $(basename "$log"): |" || true
done
[[ $failures -eq 0 ]]
