#!/usr/bin/env bash
# Requests/s and p99 of a route whose handler sleeps 5 ms, over wrk on
# loopback at 8, 64 and 256 kept-alive connections: the rest pipeline beside
# a bare Beast server running the handler on its I/O threads. Then the CPU
# cost of idle kept-alive connections.
# Usage: bench/rest/run.sh [build dir] [seconds per run]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
secs=${2:-10}
bin=$build/bench/rest/rest_bench
[ -x "$bin" ] || { echo "build rest_bench first (ninja -C $build rest_bench)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

printf "%-9s %6s %12s %10s\n" server conns "requests/s" p99
for mode in pipeline bare; do
  for c in 8 64 256; do
    port=$(free_port)
    "$bin" "$mode" "$port" & pid=$!
    for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
    out=$(wrk -t4 -c"$c" -d"${secs}s" --latency -s "$here/post.lua" "http://127.0.0.1:$port/bench")
    kill -TERM "$pid"; wait "$pid" || true
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    printf "%-9s %6d %12s %10s\n" "$mode" "$c" "$rps" "$p99"
  done
done
echo "target at 256 connections: at least $(( 256 * 200 * 7 / 10 )) requests/s (0.7 of 256 / 5 ms)"
"$bin" idle 1000
