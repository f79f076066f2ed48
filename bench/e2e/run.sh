#!/usr/bin/env bash
# The end-to-end benchmark: the service as scripts/run starts it (log level
# info) against the same SQL statements sent raw through libmariadb prepared
# statements, and isalive against nginx answering a fixed 200. Where the
# bare-stack arm (e2e_bare: Beast, ODBC and nlohmann-json with the handler
# inline, nothing else) answers the route (isalive, get_metadata,
# get_chunkinfo), it runs too. For every route and client count the arms run
# side by side, alternating, three times, and the medians and their ratios
# are reported. Then the
# extras: the cost of debug level, the event pool under commits, and RSS after
# 4096-chunk commits.
#
# Binds :8080 and :6060: run it under the machine-wide lock,
#   flock /tmp/tazu-e2e.lock bench/e2e/run.sh [--quick]
# Environment: E2E_SECS (seconds per point; 5, or 1 with --quick),
# E2E_ROUTES and E2E_CLIENTS (space-separated subsets), E2E_EXTRAS (the
# extras to run: a subset of "debug events dbhang rss", 0 for none), E2E_OUT (work
# directory, default .run/bench-e2e), E2E_COUNTS=0 (the service without the
# allocation and lock counter preloaded).
set -euo pipefail
# Descriptors from the caller (the lock's, under flock) must not reach the
# Kafka mock that scripts/run leaves running: it would hold the lock on.
for fd in /proc/$$/fd/*; do
  fd=${fd##*/}
  if [ "$fd" -gt 2 ] && [ "$fd" -lt 255 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
done
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cd "$top"
secs=${E2E_SECS:-5}
[ "${1:-}" = "--quick" ] && secs=${E2E_SECS:-1}
routes=${E2E_ROUTES:-"isalive get_metadata put_metadata get_chunkinfo delete commit1 commit8 commit64 getfilepath1 getfilepath10 getfilepath100"}
clients=${E2E_CLIENTS:-"1 16 64 256"}
OUT=${E2E_OUT:-$top/.run/bench-e2e}
mkdir -p "$OUT"
[ -z "${E2E_PERF:-}" ] || rm -f "$OUT"/perf-*.data

bash scripts/setup
bash scripts/services
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j 4 --target metadata kafka-mock e2e_bench e2e_bare e2e_count >/dev/null
tool=$top/build/bench/e2e/e2e_bench
bare_tool=$top/build/bench/e2e/e2e_bare
RIG=${TAZU_RIG_DIR:-$top/.rig}
# shellcheck disable=SC1091
. "$RIG/rig.env"
export TAZU_DB_HOST TAZU_DB_PORT TAZU_DB_USER TAZU_DB_PASS
for p in 8080 6060; do
  if (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then
    echo "e2e: port $p is taken (another service run?)" >&2
    exit 1
  fi
done

svc_pid= nginx_pid= bare_pid= old_level=
cleanup() {
  set +e
  [ -n "$svc_pid" ] && kill -TERM "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null
  [ -n "$bare_pid" ] && kill -TERM "$bare_pid" 2>/dev/null && wait "$bare_pid" 2>/dev/null
  [ -n "${bare16_pid:-}" ] && kill -TERM "$bare16_pid" 2>/dev/null && wait "$bare16_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "${nginx_small_pid:-}" ] && kill -QUIT "$nginx_small_pid" 2>/dev/null && wait "$nginx_small_pid" 2>/dev/null
  [ -n "$old_level" ] && level_tool "$old_level" >/dev/null
}
trap cleanup EXIT

# The configuration store's level, through the service's own client (it
# reads its TLS files below the working directory scripts/run prepares).
level_tool() {
  (cd "$top/.run/work" && ZK_URI=127.0.0.1:$TAZU_ZK_TLS_PORT ZK_USER=orvexuser \
    ZK_PASSWORD=$(cat "$RIG/zk-orvex-password") "$tool" level "$@" 2>/dev/null)
}

# --- the service, as scripts/run starts it ---------------------------------
# With the counter (bench/e2e/e2e_count.cpp) preloaded, the service's
# allocations and lock acquisitions are read through a FIFO before and after
# each of its points.
count_fifo=
if [ "${E2E_COUNTS:-1}" != 0 ]; then
  count_fifo=$OUT/count.fifo
  rm -f "$count_fifo" "$count_fifo.out"
  mkfifo "$count_fifo"
fi
start_service() {
  : > "$OUT/service.log"
  if [ -n "$count_fifo" ]; then
    LD_PRELOAD=$top/build/bench/e2e/libe2e_count.so E2E_COUNT_EXE=metadata E2E_COUNT_FIFO=$count_fifo \
      bash scripts/run >>"$OUT/service.log" 2>&1 &
  else
    bash scripts/run >>"$OUT/service.log" 2>&1 &
  fi
  svc_pid=$!
  for _ in $(seq 1 300); do
    curl -s -o /dev/null -w '%{http_code}' -X POST http://127.0.0.1:8080/api/v1/metadata/isalive 2>/dev/null |
      grep -q 200 && return 0
    kill -0 "$svc_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "e2e: the service did not start (see $OUT/service.log)" >&2
  tail -20 "$OUT/service.log" >&2
  exit 1
}
# A Kafka mock left by a run in another network namespace is alive but out
# of reach from here: end it, so that scripts/run starts one in this one.
mock_pid=$(cat "$top/.run/kafka-mock.pid" 2>/dev/null || true)
if [ -n "$mock_pid" ] && kill -0 "$mock_pid" 2>/dev/null; then
  mock_at=$(cat "$top/.run/kafka-bootstrap" 2>/dev/null || true)
  if ! (exec 3<>"/dev/tcp/${mock_at%:*}/${mock_at##*:}") 2>/dev/null; then kill "$mock_pid" 2>/dev/null || true; fi
fi
# scripts/run makes the key pair and TLS files on its first start: start once
# at the stored level to have them, then set info and start for the run.
if [ ! -s "$top/.run/work/.creds/.encORVEXKey" ] || [ ! -s "$top/.run/work/certs/servercert.pem" ]; then
  start_service
  kill -TERM "$svc_pid"; wait "$svc_pid" || true; svc_pid=
fi
old_level=$(level_tool info)
start_service
"$tool" seed > "$OUT/seed.lua"
token=$(bash scripts/token server)
bootstrap=$(cat "$top/.run/kafka-bootstrap")
tck=$(getconf CLK_TCK)

# --- nginx: a fixed 200 on keep-alive on a free loopback port --------------
# Twice: at its default (a worker per core), and at as many workers as the
# service has I/O threads free for requests (E2E_NGINX_WORKERS, 2), the
# isalive row's pair at equal concurrency.
nginx_workers=${E2E_NGINX_WORKERS:-2}
start_nginx() {  # dir workers; the port in nginx_at, the pid in nginx_started
  mkdir -p "$1"
  nginx_at=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$1/nginx.conf" <<EOF
worker_processes $2;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  server { listen 127.0.0.1:$nginx_at; location / { return 200; } }
}
EOF
  nginx -p "$1" -c "$1/nginx.conf" &
  nginx_started=$!
  for _ in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/"$nginx_at") 2>/dev/null && break; sleep 0.1; done
}
start_nginx "$OUT/nginx" auto
nginx_pid=$nginx_started nginx_port=$nginx_at
start_nginx "$OUT/nginx-small" "$nginx_workers"
nginx_small_pid=$nginx_started nginx_small_port=$nginx_at

# --- the bare-stack arm on a free loopback port ------------------------------
# At the service's concurrency: as many threads (each with its database
# connection) as the service has store places (METADATA_THREADS, 10 unless a
# positive integer is set), so that svc/bare measures what the service adds.
# A second bare arm at 16 threads (E2E_BARE16=0: none) is kept beside it for
# comparison with earlier runs.
places=${METADATA_THREADS:-10}
[[ "$places" =~ ^[1-9][0-9]*$ ]] || places=10
bare_threads=${E2E_BARE_THREADS:-$places}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
bare_port=$(free_port)
"$bare_tool" "$bare_port" "$bare_threads" 2>"$OUT/bare.log" &
bare_pid=$!
for _ in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/"$bare_port") 2>/dev/null && break; sleep 0.1; done
bare16_pid= bare16_port=
if [ "${E2E_BARE16:-1}" != 0 ]; then
  bare16_port=$(free_port)
  "$bare_tool" "$bare16_port" 16 2>"$OUT/bare16.log" &
  bare16_pid=$!
  for _ in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/"$bare16_port") 2>/dev/null && break; sleep 0.1; done
fi
bare_routes=" isalive get_metadata get_chunkinfo put_metadata delete commit1 commit8 commit64 "

# The bare arm must answer as the service does, byte for byte but the date
# (and a commit's new file id).
same_reply() {  # route body [the bare arm's body: a delete's mark is made once]
  local path=$1 body=$2 a b mask='s/^Date: .*/Date: -/; s/"fileid":"[0-9a-f-]\{36\}"/"fileid":"-"/'
  a=$(curl -s -i -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data-binary "$body" "http://127.0.0.1:8080$path" | sed "$mask")
  b=$(curl -s -i -X POST -H 'Content-Type: application/json' --data-binary "${3:-$body}" \
    "http://127.0.0.1:$bare_port$path" | sed "$mask")
  if [ "$a" != "$b" ]; then
    echo "e2e: the bare arm's reply to $path differs from the service's:" >&2
    diff <(echo "$a") <(echo "$b") >&2 || true
    exit 1
  fi
}
same_reply /api/v1/metadata/isalive ""
same_reply /api/v1/objects/get_metadata '{"fileid":"e2eb-m-7"}'
same_reply /api/v1/objects/get_chunkinfo '{"fileid":"e2eb-c-7"}'
seed_run=$(sed -n 's/.* run = \([0-9]*\).*/\1/p' "$OUT/seed.lua")
seed_tier=$(sed -n 's/.* tier = \([0-9]*\).*/\1/p' "$OUT/seed.lua")
seed_prefix=$(sed -n 's/.*chunk_prefix = "\([^"]*\)".*/\1/p' "$OUT/seed.lua")
same_reply /api/v1/objects/put_metadata "{\"runid\":$seed_run,\"tierid\":$seed_tier,\"entry\":{\"fileid\":\"e2eb-u-7\",\
\"parentid\":\"e2eb-d-1\",\"name\":\"name-7\",\"isfile\":true,\"metadata\":{\"k\":\"v\",\"n\":2}}}"
same_reply /api/v1/objects/delete "{\"fileid\":\"e2eb-del-chk-s-$$\"}" "{\"fileid\":\"e2eb-del-chk-b-$$\"}"
same_reply /api/v1/objects/upload_chunk/commit "{\"jobid\":$seed_run,\"entries\":[{\"chunkid\":\"${seed_prefix}000000000000\",\
\"offset\":1},{\"chunkid\":\"${seed_prefix}000000000001\",\"offset\":2}]}"

# CPU seconds (user+system) of a process and its children's threads.
cpu_of() {
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
  done
  echo "$total"
}
nginx_pids() { echo "$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"); }
# Context switches (voluntary and not) of the processes' live threads.
ctx_of() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/status 2>/dev/null; done |
    awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}

# wrk against a port; prints "rps p50_us p99_us cpu_us_per_request errors
# requests context_switches_per_request".
wrk_point() {  # port route clients secs pids...
  local port=$1 route=$2 c=$3 s=$4; shift 4
  local t=$((c < 4 ? c : 4)) c0 c1 x0 x1 out
  c0=$(cpu_of "$@")
  x0=$(ctx_of "$@")
  out=$(E2E_ROUTE=$route E2E_TOKEN=$token E2E_SEED=$OUT/seed.lua E2E_TAG=$RANDOM$RANDOM \
    wrk -t"$t" -c"$c" -d"${s}s" --timeout 60s --latency -s "$here/route.lua" "http://127.0.0.1:$port/" 2>&1)
  c1=$(cpu_of "$@")
  x1=$(ctx_of "$@")
  awk -v c0="$c0" -v c1="$c1" -v x0="$x0" -v x1="$x1" -v tck="$tck" '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1e6; return v }
    /Requests\/sec/ { rps = $2 }
    $1 == "50.000%" || $1 == "50%" { p50 = us($2) }
    $1 == "99.000%" || $1 == "99%" { p99 = us($2) }
    /requests in/ { n = $1 }
    /Non-2xx/ { bad += $5 }
    /Socket errors/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
    END { printf "%.1f %d %d %.1f %d %d %.2f\n", rps, p50, p99, n ? (c1 - c0) / tck * 1e6 / n : 0, bad, n,
      n ? (x1 - x0) / n : 0 }' <<<"$out"
}
# E2E_PERF=1: a perf profile of the service during every service point, in
# $OUT/perf-ROUTE-CLIENTS-N.data (N counts the points of one route and client
# count), and of the bare-stack arm during its points, in
# $OUT/perf-bare-ROUTE-CLIENTS-N.data. E2E_PERF_ARGS replaces perf record's
# default event and call-graph arguments (-F 499 --call-graph dwarf,8192).
# perf_start NAME PID SECS: starts the recording in the background, its PID
# in perf_rec (empty without E2E_PERF).
perf_rec=
perf_start() {
  perf_rec=
  [ -n "${E2E_PERF:-}" ] || return 0
  local perf_n
  perf_n=$(($(find "$OUT" -maxdepth 1 -name "perf-$1-*.data" | wc -l) + 1))
  # shellcheck disable=SC2086
  perf record -q ${E2E_PERF_ARGS:--F 499 --call-graph dwarf,8192} -p "$2" \
    -o "$OUT/perf-$1-$perf_n.data" -- sleep "$3" >/dev/null 2>&1 &
  perf_rec=$!
}
svc_point() {
  local rec
  perf_start "$1-$2" "$svc_pid" "$3"
  rec=$perf_rec
  local k0 k1 line
  k0=$(count_of)
  line=$(wrk_point 8080 "$1" "$2" "$3" "$svc_pid")
  k1=$(count_of)
  [ -z "$rec" ] || wait "$rec" || true
  # The line, then allocations and locks per request.
  awk -v k0="$k0" -v k1="$k1" '{
    split(k0, a); split(k1, b)
    if (a[1] == "-" || b[1] == "-" || $6 + 0 == 0) { print $0, "-", "-"; next }
    printf "%s %.1f %.1f\n", $0, (b[1] - a[1]) / $6, (b[2] - a[2]) / $6 }' <<<"$line"
}
bare_point() {
  local rec
  perf_start "bare-$1-$2" "$bare_pid" "$3"
  rec=$perf_rec
  wrk_point "$bare_port" "$1" "$2" "$3" "$bare_pid"
  [ -z "$rec" ] || wait "$rec" || true
}
bare16_point() { wrk_point "$bare16_port" "$1" "$2" "$3" "$bare16_pid"; }
# Syscalls and context switches per request of a server (perf stat: the
# raw_syscalls:sys_enter tracepoint and the context-switches event over the
# threads live when the count starts), from a point of its own after the
# rounds, since counting costs each syscall a little. Prints "SYS CTX" per
# request, "- -" without perf.
# E2E_SYSCALL_SPLIT=1 also counts the syscalls named in split_calls one by
# one and appends "NAME ROUTE CLIENTS: call n/req ..." to $OUT/split.txt
# (printed below each row).
split_calls="getpid gettid futex epoll_wait epoll_ctl read write writev sendmsg sendto recvfrom recvmsg poll newfstatat"
count_point() {  # name port route clients secs pid
  local name=$1 port=$2 route=$3 c=$4 secs=$5 pid=$6 stat line events=raw_syscalls:sys_enter,context-switches
  if ! command -v perf >/dev/null; then
    echo "- -"
    return
  fi
  if [ -n "${E2E_SYSCALL_SPLIT:-}" ]; then
    for k in $split_calls; do events+=",syscalls:sys_enter_$k"; done
  fi
  stat=$OUT/perf-stat.txt
  perf stat -x, -e "$events" -p "$pid" -o "$stat" -- sleep "$secs" >/dev/null 2>&1 &
  local ps=$!
  sleep 0.1
  line=$(wrk_point "$port" "$route" "$c" "$secs" "$pid")
  wait "$ps" || true
  local n
  n=$(awk '{print $6}' <<<"$line")
  if [ -n "${E2E_SYSCALL_SPLIT:-}" ]; then
    awk -F, -v n="$n" -v tag="$name $route $c:" '
      $3 ~ /^syscalls:sys_enter_/ && n + 0 > 0 { k = $3; sub(/^syscalls:sys_enter_/, "", k); out = out sprintf(" %s %.2f", k, $1 / n) }
      END { print tag out }' "$stat" >>"$OUT/split.txt"
  fi
  awk -F, -v n="$n" '
    $3 == "raw_syscalls:sys_enter" { sys = $1 } $3 == "context-switches" { cs = $1 }
    END { if (n + 0 > 0 && sys ~ /^[0-9]+$/) printf "%.2f %.2f\n", sys / n, cs / n; else print "- -" }' "$stat"
}
: >"$OUT/split.txt"
# The service's allocations and lock acquisitions so far ("ALLOCS LOCKS"),
# "- -" without the counter.
count_of() {
  [ -n "$count_fifo" ] || { echo "- -"; return; }
  local tag=$RANDOM$RANDOM t a l
  timeout 5 sh -c 'echo "$1" > "$2"' sh "$tag" "$count_fifo" || { echo "- -"; return; }
  for _ in $(seq 1 500); do
    if read -r t a l < "$count_fifo.out" 2>/dev/null && [ "$t" = "$tag" ]; then
      echo "$a $l"
      return
    fi
    sleep 0.01
  done
  echo "- -"
}
raw_point() {
  if [ "$1" = isalive ]; then
    wrk_point "$nginx_port" isalive "$2" "$3" $(nginx_pids)
  else
    "$tool" raw "$1" "$2" "$3"
  fi
}
# The raw arm at the service's concurrency: the route's SQL on as many
# connections as store places; isalive against nginx at the service's free
# I/O threads (clients as given).
rawp_point() {
  if [ "$1" = isalive ]; then
    wrk_point "$nginx_small_port" isalive "$2" "$3" "$nginx_small_pid" $(ps -o pid= --ppid "$nginx_small_pid")
  else
    "$tool" raw "$1" "$places" "$3"
  fi
}
# Median (by requests/s) of lines "rps ..." on stdin.
median() { sort -n -k1,1 | sed -n 2p; }

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$svc_pid/status"; }
trim_log() { : > "$OUT/service.log"; }

results=$OUT/results.txt
: > "$results"
hdr="%-15s %4s | %9s %7s %7s %7s %6s %6s %5s %7s %6s %4s | %9s %7s %6s %6s %5s %4s | %9s %6s %4s | %9s %7s %7s %7s %6s %4s | %9s %7s %4s | %8s %7s %7s %7s\n"
echo "bare: $bare_threads threads and database connections (the service's store places: $places); b16: 16"
printf "$hdr" route conns "svc rps" p50us p99us cpu/req ctx/req sys/pq cs/pq all/req lk/req err \
  "bare rps" cpu/req ctx/req sys/pq cs/pq err "b16 rps" ctx/req err \
  "raw rps" p50us p99us cpu/req ctx/req err "rawP rps" cpu/req err svc/bare svc/b16 svc/raw svc/rawP | tee -a "$results"
for route in $routes; do
  has_bare=0
  [[ "$bare_routes" == *" $route "* ]] && has_bare=1
  # Warm-up: caches, connections, prepared statements on every side.
  svc_point "$route" 16 1 >/dev/null
  [ "$has_bare" = 1 ] && bare_point "$route" 16 1 >/dev/null
  raw_point "$route" 16 1 >/dev/null
  rawp_point "$route" 16 1 >/dev/null
  [ "$has_bare" = 1 ] && [ -n "$bare16_pid" ] && bare16_point "$route" 16 1 >/dev/null
  for c in $clients; do
    sv=() bw=() b16w=() rw=() rpw=()
    for _ in 1 2 3; do
      sv+=("$(svc_point "$route" "$c" "$secs")")
      [ "$has_bare" = 1 ] && bw+=("$(bare_point "$route" "$c" "$secs")")
      [ "$has_bare" = 1 ] && [ -n "$bare16_pid" ] && b16w+=("$(bare16_point "$route" "$c" "$secs")")
      rw+=("$(raw_point "$route" "$c" "$secs")")
      rpw+=("$(rawp_point "$route" "$c" "$secs")")
      trim_log
    done
    s=$(printf '%s\n' "${sv[@]}" | median)
    r=$(printf '%s\n' "${rw[@]}" | median)
    rp=$(printf '%s\n' "${rpw[@]}" | median)
    b="- - - - - - -" b16="- - - - - - -" bcount="- -"
    [ "$has_bare" = 1 ] && b=$(printf '%s\n' "${bw[@]}" | median)
    [ "$has_bare" = 1 ] && [ -n "$bare16_pid" ] && b16=$(printf '%s\n' "${b16w[@]}" | median)
    scount=$(count_point svc 8080 "$route" "$c" "$secs" "$svc_pid")
    trim_log
    [ "$has_bare" = 1 ] && bcount=$(count_point bare "$bare_port" "$route" "$c" "$secs" "$bare_pid")
    read -r srps sp50 sp99 scpu serr _ sctx salloc slock <<<"$s"
    read -r brps _ _ bcpu berr _ bctx <<<"$b"
    read -r b16rps _ _ _ b16err _ b16ctx <<<"$b16"
    read -r rrps rp50 rp99 rcpu rerr _ rctx <<<"$r"
    read -r rprps _ _ rpcpu rperr _ <<<"$rp"
    read -r ssys scs <<<"$scount"
    read -r bsys bcs <<<"$bcount"
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0) printf "%.2f", a / b; else print "-" }'; }
    printf "$hdr" "$route" "$c" "$srps" "$sp50" "$sp99" "$scpu" "$sctx" "$ssys" "$scs" "$salloc" "$slock" "$serr" \
      "$brps" "$bcpu" "$bctx" "$bsys" "$bcs" "$berr" "$b16rps" "$b16ctx" "$b16err" \
      "$rrps" "$rp50" "$rp99" "$rcpu" "${rctx:--}" "$rerr" "$rprps" "$rpcpu" "$rperr" \
      "$(ratio "$srps" "$brps")" "$(ratio "$srps" "$b16rps")" "$(ratio "$srps" "$rrps")" "$(ratio "$srps" "$rprps")" |
      tee -a "$results"
    if [ -n "${E2E_SYSCALL_SPLIT:-}" ]; then
      grep " $route $c:" "$OUT/split.txt" | sed 's/^/  per request, /' | tee -a "$results"
    fi
  done
done
echo "cpu/req: CPU per request in us of the service, the bare arm, and nginx (isalive) or the raw client"
echo "ctx/req: context switches per request of the server's threads (the raw client's are not counted)"
echo "sys/pq, cs/pq: syscalls and context switches per request counted by perf stat in a point of their own"
echo "  (raw_syscalls:sys_enter, context-switches; the threads live when the count starts)"
echo "svc/bare: against the bare arm at the service's concurrency; svc/b16: against the bare arm at 16 threads"
echo "rawP: the raw arm on as many connections as store places ($places); isalive: nginx at $nginx_workers workers"
echo "  (raw: nginx at its default); svc/raw and svc/rawP: against each"
echo "put_metadata, commitN: the raw and bare arms send the service's statements but no event (the put's"
echo "  metadata event, the commit's file event: their sends and the commit event's reads)"
echo "all/req, lk/req: the service's heap allocations (malloc, calloc, realloc) and lock acquisitions"
echo "  (pthread mutex and rwlock) per request, all its threads, counted by build/bench/e2e/libe2e_count.so"

extras=${E2E_EXTRAS:-debug events dbhang rss}
[ "$extras" = 0 ] && exit 0
[ "$extras" = 1 ] && extras="debug events dbhang rss"
want() { [[ " $extras " == *" $1 "* ]]; }

# --- extras ------------------------------------------------------------------
if want debug; then
echo
echo "== debug level against info (get_metadata, 64 clients, median of 3)"
info=$(for _ in 1 2 3; do svc_point get_metadata 64 "$secs"; trim_log; done | median)
level_tool debug >/dev/null
sleep 1
debug=$(for _ in 1 2 3; do svc_point get_metadata 64 "$secs"; trim_log; done | median)
level_tool info >/dev/null
sleep 1
read -r irps _ _ icpu _ _ <<<"$info"
read -r drps _ _ dcpu _ _ <<<"$debug"
awk -v ir="$irps" -v ic="$icpu" -v dr="$drps" -v dc="$dcpu" 'BEGIN {
  printf "info: %s rps, %s us CPU/req; debug: %s rps, %s us CPU/req; debug costs %.2fx of info (target <= 2)\n",
    ir, ic, dr, dc, (ic > 0 ? dc / ic : 0) }'
fi

wait_events_settle() {
  local last=-1 now
  for _ in $(seq 1 120); do
    now=$("$tool" events "$bootstrap")
    [ "$now" = "$last" ] && break
    last=$now
    sleep 1
  done
  echo "$last"
}
if want events; then
echo
echo "== event pool under commits of 8 chunks from 64 clients"
e0=$(wait_events_settle)
line=$(svc_point commit8 64 $((secs * 3)))
e1=$("$tool" events "$bootstrap")
sleep 2
e2=$("$tool" events "$bootstrap")
e3=$(wait_events_settle)
read -r crps _ _ _ _ cn <<<"$line"
awk -v n="$cn" -v r="$crps" -v a="$e0" -v b="$e1" -v c="$e2" -v d="$e3" -v s="$((secs * 3))" 'BEGIN {
  printf "commits: %d (%s/s over %d s); events sent during the run: %d (%.1f/s); backlog at the end: %d, 2 s later: %d, settled: %d\n",
    n, r, s, b - a, (b - a) / s, n - (b - a), n - (c - a), n - (d - a) }'
trim_log
fi

if want dbhang; then
echo
echo "== the database hung (SIGSTOP) for 5 s under get_metadata from 64 clients"
db_pid=$(cat "$RIG/mariadb/mariadbd.pid")
gets_out=$OUT/dbhang-gets.txt
E2E_ROUTE=get_metadata E2E_TOKEN=$token E2E_SEED=$OUT/seed.lua E2E_TAG=$RANDOM$RANDOM \
  wrk -t4 -c64 -d11s --timeout 60s --latency -s "$here/route.lua" http://127.0.0.1:8080/ >"$gets_out" 2>&1 &
gets_pid=$!
sleep 3
threads0=$(awk '/^Threads/ {print $2}' "/proc/$svc_pid/status")
kill -STOP "$db_pid"
# isalive from one connection while the database is stopped.
alive=$(E2E_ROUTE=isalive E2E_TOKEN=$token E2E_SEED=$OUT/seed.lua E2E_TAG=$RANDOM \
  wrk -t1 -c1 -d5s --timeout 10s --latency -s "$here/route.lua" http://127.0.0.1:8080/ 2>&1)
threads1=$(awk '/^Threads/ {print $2}' "/proc/$svc_pid/status")
kill -CONT "$db_pid"
wait "$gets_pid" || true
awk -v t0="$threads0" -v t1="$threads1" '
  function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1e6; return v }
  FNR == 1 { f++ }
  f == 1 && ($1 == "50.000%" || $1 == "50%") { ap50 = us($2) }
  f == 1 && ($1 == "99.000%" || $1 == "99%") { ap99 = us($2) }
  f == 1 && /requests in/ { an = $1 }
  f == 2 && /Latency/ && !gmax { gmax = us($4) }
  f == 2 && /requests in/ { gn = $1 }
  f == 2 && /Non-2xx/ { bad += $5 }
  f == 2 && /Socket errors/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
  END { printf "isalive while stopped: %d requests, p50 %d us, p99 %d us (target p99 < 50 ms); gets: %d, errors %d, slowest %.1f s; service threads %d before the stop, %d at its end\n",
    an, ap50, ap99, gn, bad, gmax / 1e6, t0, t1 }' <(echo "$alive") "$gets_out"
trim_log
fi

want rss || exit 0
echo
echo "== RSS under commits of 4096 chunks from 64 clients"
r0=$(rss_kb)
line=$(svc_point commit4096 64 $((secs * 3)))
r1=$(rss_kb)
wait_events_settle >/dev/null
sleep 2
r2=$(rss_kb)
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$svc_pid/status")
read -r crps _ _ _ cerr _ <<<"$line"
echo "commit4096: $crps rps ($cerr errors); RSS before $((r0 / 1024)) MB, at the end $((r1 / 1024)) MB, settled $((r2 / 1024)) MB, peak $((hwm / 1024)) MB (target settled < 100 MB)"
trim_log
