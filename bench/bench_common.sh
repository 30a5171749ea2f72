# Sourced by the benchmarks.

# release_build TARGET... configures and builds the targets in the optimised
# tree build-bench/ (RelWithDebInfo, as scripts/build.sh and the package
# build; no sanitizers, no tests) under the shared build lock.
# BENCH_JOBS sets the parallel jobs (2).
release_build() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  flock /tmp/zelko-build.lock cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELKO_SANITIZE=OFF -DZELKO_TESTS=OFF >/dev/null
  flock /tmp/zelko-build.lock cmake --build "$root/build-bench" --target "$@" -j"${BENCH_JOBS:-2}" >/dev/null
}

# wait_port PORT: until something answers on 127.0.0.1:PORT (5 s at most).
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# zelkomail_dist: sets dist to the full path of $ZELKO_DIST_DIR or, without
# it, builds zelkomail, qzctl (the mail benchmarks' certificate) and
# zelko-user (their instances' users) in build-bench/ (release_build) and
# takes its dist/.
zelkomail_dist() {
  dist=${ZELKO_DIST_DIR:-}
  if [[ -z "$dist" ]]; then
    release_build zelkomail qzctl zelko-user
    dist="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-bench/dist"
  fi
  dist=$(realpath "$dist")
}

# mail_bench SCRIPT ARGS...: the start of every mail benchmark: zelkomail_dist,
# then bench/SCRIPT DIST ARGS... through exec_bench_python.
mail_bench() {
  zelkomail_dist
  exec_bench_python "$1" "$dist" "${@:2}"
}

# exec_bench_python SCRIPT ARGS...: runs bench/SCRIPT with /usr/bin/python3 in
# a network namespace of its own inside the isolation harness, with tests/e2e
# on PYTHONPATH for the helpers it shares with the end-to-end tests
# (zelko_e2e.py).
exec_bench_python() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  export PYTHONPATH="$root/tests/e2e${PYTHONPATH:+:$PYTHONPATH}"
  exec "$root/scripts/isolate.sh" -- "$root/tests/e2e/mailserver/run_in_own_namespace.sh" \
    /usr/bin/python3 "$root/bench/$1" "${@:2}"
}
