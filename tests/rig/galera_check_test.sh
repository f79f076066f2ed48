#!/usr/bin/env bash
# deploy/haproxy/galera-check over the states of a Galera node, with a
# stand-in mariadb client first on PATH: up (exit 0) only for a node that is
# Synced and ready; every other state, and a node that does not answer, is
# down (non-zero exit).
# Usage: galera_check_test.sh DEPLOY_HAPROXY_DIR
set -u
check=$1/galera-check
work=$(mktemp -d /tmp/galera-check-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# What the real client prints with --batch --skip-column-names for a SHOW
# GLOBAL STATUS over these variables: one "name<TAB>value" line each, in the
# server's (alphabetical) order, only for the variables the query names. It
# answers only as the node at NODE_HOST:NODE_PORT; NODE_STATE=down is a node
# that does not answer, NODE_EXIT a client that fails after its output.
cat >"$work/bin/mariadb" <<'EOF'
#!/bin/sh
host= port= query=
while [ $# -gt 0 ]; do
  case $1 in
    --host=*) host=${1#--host=} ;;
    --port=*) port=${1#--port=} ;;
    -e) shift; query=$1 ;;
  esac
  shift
done
if [ "$NODE_STATE" = down ] || [ "$host" != "$NODE_HOST" ] || [ "$port" != "$NODE_PORT" ]; then
  echo "ERROR 2002 (HY000): Can't connect to server on '$host' (115)" >&2
  exit 1
fi
case $query in
  "SHOW GLOBAL STATUS WHERE Variable_name IN ("*) ;;
  *) echo "ERROR 1064 (42000): unexpected query: $query" >&2; exit 1 ;;
esac
case $query in *"'wsrep_local_state_comment'"*) printf 'wsrep_local_state_comment\t%s\n' "$NODE_STATE" ;; esac
case $query in *"'wsrep_ready'"*) printf 'wsrep_ready\t%s\n' "$NODE_READY" ;; esac
exit "${NODE_EXIT:-0}"
EOF
chmod +x "$work/bin/mariadb"

fail=0
# case | wsrep_local_state_comment | wsrep_ready | client exit | expected
while IFS='|' read -r name state ready cexit want; do
  [ -z "$name" ] && continue
  # As HAProxy runs it: a bare environment, the path of external-check path,
  # and the proxy's then the server's address and port.
  env -i PATH="$work/bin:/usr/bin:/bin" NODE_HOST=192.0.2.10 NODE_PORT=3307 \
    NODE_STATE="$state" NODE_READY="$ready" NODE_EXIT="$cexit" \
    "$check" 127.0.0.1 13306 192.0.2.10 3307 >/dev/null 2>&1
  rc=$?
  if [ "$want" = up ] && [ "$rc" -ne 0 ]; then
    echo "FAIL: $name: down (exit $rc), want up"
    fail=1
  elif [ "$want" = down ] && [ "$rc" -eq 0 ]; then
    echo "FAIL: $name: up, want down"
    fail=1
  else
    echo "ok: $name: $want (exit $rc)"
  fi
done <<'EOF'
synced and ready|Synced|ON|0|up
donor, ready|Donor/Desynced|ON|0|down
joined, ready|Joined|ON|0|down
joining, not ready|Joining|OFF|0|down
initialized, not ready|Initialized|OFF|0|down
synced, not ready|Synced|OFF|0|down
synced and ready, client fails after its output|Synced|ON|1|down
no answer|down|OFF|0|down
EOF
exit $fail
