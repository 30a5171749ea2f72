#!/usr/bin/env bash
# HTTP benchmark of an instance served by zelko (the stand-in zelkoweb on
# libmicrohttpd) against nginx (Debian nginx-light) serving the same files.
#
# An instance is unpacked from zelko.cab; its www gets a small page (the
# package's index.html) and a file of 1 MiB. wrk runs against each server
# with 1, 50 and 500 connections for each file; we record requests per
# second, the 99th percentile latency and the servers' resident memory
# (all their processes together, sampled after each run, and the peak).
# Runs inside the isolation harness (it re-executes itself there).
#
# usage: bench/http_bench.sh
#   DURATION: seconds per wrk run (default 8)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/bench_common.sh"
if [[ "${ZELKO_ISOLATED:-}" != "1" ]]; then
  release_build zelko zelkoweb zelko_package
  exec "$root/scripts/isolate.sh" -- "$0" "$root/build-bench/dist"
fi

dist=$1
duration=${DURATION:-8}
work=$(mktemp -d /tmp/zelko-httpbench.XXXXXX)
zelko_pid='' nginx_pid=''
cleanup() {
  [[ -n "$zelko_pid" ]] && kill "$zelko_pid" 2>/dev/null && wait "$zelko_pid" 2>/dev/null
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Resident memory of a process and its children, in kB.
tree_rss() {
  local total=0 pid
  for pid in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

chmod 755 "$work"  # nginx workers run as nobody
mkdir -p "$work/instance" "$work/manager" "$work/nginx"
cabextract -q -d "$work/instance" "$dist/zelko.cab"
cp "$work/instance/www/index.html" "$work/instance/www/small.html"
head -c 1048576 /dev/urandom >"$work/instance/www/big.bin"

"$dist/zelko" -p 8081 -d "$work/instance" -m "$work/manager" 2>"$work/zelko.err" &
zelko_pid=$!
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 8082; root $work/instance/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_port 8081
wait_port 8082
ulimit -n 8192 2>/dev/null || true

echo "| server | file | connections | requests/s | p99 latency | RSS after run (kB) |"
echo "|--------|------|-------------|------------|-------------|--------------------|"
declare -A peak=([zelko]=0 [nginx]=0)
for file in small.html big.bin; do
  for connections in 1 50 500; do
    threads=$((connections < 2 ? 1 : 2))
    for server in zelko nginx; do
      port=8081 pid=$zelko_pid
      [[ $server == nginx ]] && port=8082 pid=$nginx_pid
      out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$port/$file")
      rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
      p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
      errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
      rss=$(tree_rss "$pid")
      ((rss > peak[$server])) && peak[$server]=$rss
      echo "| $server | $file | $connections | $rps | $p99 | $rss |${errors:+ $errors}"
    done
  done
done
echo
echo "Peak RSS after a run: zelko ${peak[zelko]} kB, nginx ${peak[nginx]} kB."
