#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-test/, and runs every test inside the
# isolation harness (private network, own /etc/hosts and resolv.conf). Then
# builds the tests labelled "threaded" with ThreadSanitizer into build-tsan/
# and runs them the same way. Both stages always run; the summary names
# each one's result, and the exit code is 0 only when both passed.
# usage: test.sh [ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" "$top/scripts/packages.txt" "$top/scripts/packages-test.txt"

stage() {  # stage NAME COMMAND...: runs it, records "NAME: passed|failed"
  local name=$1
  shift
  if "$@"; then
    results+=("$name: passed")
  else
    results+=("$name: FAILED")
    failed=1
  fi
}
results=()
failed=0

sanitized() {
  "$top/scripts/build.sh" "$top/build-test" -DZELKO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug &&
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
      UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      "$top/scripts/isolate.sh" -- ctest --test-dir "$top/build-test" --output-on-failure -j2 "$@"
}

threaded() {
  echo "== ThreadSanitizer: the tests labelled threaded"
  cmake -S "$top" -B "$top/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELKO_TSAN=ON >/dev/null &&
    cmake --build "$top/build-tsan" -j"$(nproc)" --target zelko_threaded_tests &&
    "$top/scripts/isolate.sh" -- ctest --test-dir "$top/build-tsan" -L threaded --output-on-failure -j2
}

stage "AddressSanitizer and UndefinedBehaviorSanitizer, every test" sanitized "$@"
stage "ThreadSanitizer, the threaded tests" threaded

echo "== Summary"
printf '  %s\n' "${results[@]}"
exit $failed
