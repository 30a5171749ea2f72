#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-test/, and runs every test inside the
# isolation harness (private network, own /etc/hosts and resolv.conf). Then
# builds the multi-threaded tests with ThreadSanitizer into build-tsan/ and
# runs them (label "threaded") the same way.
# usage: test.sh [ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" "$top/scripts/packages.txt" "$top/scripts/packages-test.txt"
"$top/scripts/build.sh" "$top/build-test" -DZELKO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$top/scripts/isolate.sh" -- ctest --test-dir "$top/build-test" --output-on-failure -j2 "$@"

echo "== ThreadSanitizer: the multi-threaded tests"
cmake -S "$top" -B "$top/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELKO_TSAN=ON >/dev/null
cmake --build "$top/build-tsan" -j"$(nproc)" \
  --target zelkomail_smtp_tests zelkomail_server_tests zelkomail_delivery_tests zelkomail_mail_log_tests platform_tests
"$top/scripts/isolate.sh" -- ctest --test-dir "$top/build-tsan" -L threaded --output-on-failure -j2
