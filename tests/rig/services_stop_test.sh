#!/usr/bin/env bash
# scripts/services-stop against a rig of this test's own (TAZU_RIG_DIR, free
# ports), never the shared one:
#  1. pid files that outlived their servers and now name another live process
#     (a sleep of this test): that process is left alone, the files go;
#  2. the servers scripts/services started there: both are stopped.
# Usage: services_stop_test.sh SOURCE_DIR
set -u
src=$1
work=$(mktemp -d /tmp/services-stop-test.XXXXXX)
fail=0
sleeper=
cleanup() {
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  # Whatever the script failed to stop is stopped here, by the pids this
  # test started.
  for f in "$work/own/mariadb/mariadbd.pid" "$work/own/zookeeper/zk.pid"; do
    [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null
  done
  for p in ${own_pids:-}; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
bad() {
  echo "FAIL: $*"
  fail=1
}
alive() { kill -0 "$1" 2>/dev/null && [ -n "$(tr -d '\0' <"/proc/$1/cmdline" 2>/dev/null)" ]; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# --- 1. stale pid files naming a process that is not ours --------------------
stale=$work/stale
mkdir -p "$stale/mariadb" "$stale/zookeeper"
sleep 600 &
sleeper=$!
echo "$sleeper" >"$stale/mariadb/mariadbd.pid"
echo "$sleeper" >"$stale/zookeeper/zk.pid"
err=$(TAZU_RIG_DIR=$stale bash "$src/scripts/services-stop" 2>&1 >/dev/null)
sleep 0.2
alive "$sleeper" || bad "services-stop signalled PID $sleeper (a sleep) named by stale pid files"
case $err in
  *"names PID $sleeper, which runs something else now; left alone"*) ;;
  *) bad "no line about the stale pid file; stderr: $err" ;;
esac
[ -e "$stale/mariadb/mariadbd.pid" ] && bad "the stale MariaDB pid file is still there"
[ -e "$stale/zookeeper/zk.pid" ] && bad "the stale ZooKeeper pid file is still there"

# --- 2. the servers of the script's own rig -----------------------------------
own=$work/own
if ! TAZU_RIG_DIR=$own TAZU_DB_PORT=$(free_port) TAZU_ZK_PORT=$(free_port) TAZU_ZK_TLS_PORT=$(free_port) \
  bash "$src/scripts/services" >"$work/services.log" 2>&1; then
  cat "$work/services.log"
  bad "scripts/services did not start a rig in $own"
else
  db=$(cat "$own/mariadb/mariadbd.pid")
  zk=$(cat "$own/zookeeper/zk.pid")
  own_pids="$db $zk"
  alive "$db" || bad "MariaDB ($db) is not running after scripts/services"
  alive "$zk" || bad "ZooKeeper ($zk) is not running after scripts/services"
  TAZU_RIG_DIR=$own bash "$src/scripts/services-stop" || bad "services-stop exited with status $?"
  alive "$db" && bad "MariaDB ($db) still runs after services-stop"
  alive "$zk" && bad "ZooKeeper ($zk) still runs after services-stop"
  alive "$sleeper" || bad "the sleep ($sleeper) did not survive the stop of the own rig"
fi

[ $fail -eq 0 ] && echo "services-stop: stale pid files left PID $sleeper alone; the own rig's servers stopped"
exit $fail
