#!/usr/bin/env bash
# Throughput benchmark of zelkomail against Postfix's smtp-sink as reference.
#
# For 1, 10 and 100 parallel sessions, Postfix's smtp-source sends messages
# (one per connection) to the server; we record messages per second, the
# replies other than the expected ones (smtp-source's complaints), the
# server's peak resident memory (VmHWM), the most threads seen alive and the
# connection attempts the kernel dropped because the listen queue was full.
# Runs inside the isolation harness (it re-executes itself there).
#
# usage: bench/smtp_bench.sh [ZELKOMAIL_BINARY]
#   default binary: a Release build made in build-bench/ (no sanitizers)
#   MESSAGES_1, MESSAGES_10, MESSAGES_100: message counts per run
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/bench_common.sh"
if [[ "${ZELKO_ISOLATED:-}" != "1" ]]; then
  binary=${1:-}
  if [[ -z "$binary" ]]; then
    release_build zelkomail
    binary="$root/build-bench/dist/zelkomail"
  fi
  exec "$root/scripts/isolate.sh" -- "$0" "$(realpath "$binary")"
fi

binary=$1
work=$(mktemp -d /tmp/zelko-bench.XXXXXX)
chown nobody "$work"
trap 'rm -rf "$work"' EXIT
declare -A messages=([1]=${MESSAGES_1:-40} [10]=${MESSAGES_10:-200} [100]=${MESSAGES_100:-500})

# Polls /proc/PID/status until the process ends; prints "VmHWM_kB max_threads".
watch_process() {
  local pid=$1 hwm=0 threads=0 t h
  while [[ -r /proc/$pid/status ]]; do
    t=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    h=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [[ -n "$t" && "$t" -gt "$threads" ]] && threads=$t
    [[ -n "$h" && "$h" -gt "$hwm" ]] && hwm=$h
    [[ -e "$work/stop-watch" ]] && break
    sleep 0.02
  done
  echo "$hwm $threads"
}

# Connections the kernel dropped because the listen queue was full.
listen_overflows() {
  awk '/^TcpExt:/ { if (!seen) { for (i = 1; i <= NF; i++) if ($i == "ListenOverflows") col = i; seen = 1 }
                    else print $col }' /proc/net/netstat
}

# run_one NAME PID PORT SESSIONS COUNT
run_one() {
  local name=$1 pid=$2 port=$3 sessions=$4 count=$5 start end stats overflows
  overflows=$(listen_overflows)
  rm -f "$work/stop-watch"
  watch_process "$pid" >"$work/stats" &
  local watcher=$!
  start=$(date +%s.%N)
  smtp-source -A -s "$sessions" -m "$count" -l 1024 -M client.test -f a@b.test -t r@d.test "127.0.0.1:$port" \
    2>"$work/source-errors" || echo "smtp-source failed" >>"$work/source-errors"
  end=$(date +%s.%N)
  touch "$work/stop-watch"
  wait "$watcher"
  read -r hwm threads <"$work/stats"
  printf '| %-9s | %8d | %8d | %10.1f | %14d | %10d | %11d | %16d |\n' "$name" "$sessions" "$count" \
    "$(awk -v n="$count" -v a="$start" -v b="$end" 'BEGIN { print n / (b - a) }')" \
    "$(grep -c . "$work/source-errors")" "$hwm" "$threads" "$(( $(listen_overflows) - overflows ))"
}

echo "| server    | sessions | messages | messages/s | failed replies | VmHWM (kB) | max threads | listen overflows |"
echo "|-----------|----------|----------|------------|----------------|------------|-------------|------------------|"
for sessions in 1 10 100; do
  folder="$work/zelkomail-$sessions"
  mkdir -p "$folder"
  (cd "$folder" && ZELKOMAIL_PORT=2525 ZELKO_REGISTRY_ROOT="$folder/registry" exec "$binary") &
  server=$!
  wait_port 2525
  run_one zelkomail "$server" 2525 "$sessions" "${messages[$sessions]}"
  kill -TERM "$server"
  wait "$server" || true

  mkdir -p "$work/sink-$sessions"
  chown nobody "$work/sink-$sessions"
  smtp-sink -u nobody -h sink.test 127.0.0.1:2526 256 &
  sink=$!
  wait_port 2526
  run_one smtp-sink "$sink" 2526 "$sessions" "${messages[$sessions]}"
  kill -TERM "$sink"
  wait "$sink" 2>/dev/null || true
done
