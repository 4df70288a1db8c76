#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for tests and benchmarks.
#   pg_cluster.sh start DIR   creates DIR, runs initdb and starts the server
#                             listening only on a unix socket in DIR; prints
#                             the connection URI of its "postgres" database
#   pg_cluster.sh stop DIR    stops the server and removes DIR
# The server cannot run as root: when run as root, the cluster belongs to
# "nobody" (setpriv). QLM_PG_FAST=1 turns fsync off (tests; benchmarks keep
# the server's durable defaults). Exits 77 when the server binaries are
# missing (QLM_PG_BIN, default /usr/lib/postgresql/15/bin).
set -euo pipefail
bin=${QLM_PG_BIN:-/usr/lib/postgresql/15/bin}
cmd=${1:?start or stop}
dir=${2:?directory}
if [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
  echo "no PostgreSQL server binaries in $bin" >&2
  exit 77
fi

as_owner() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

case $cmd in
start)
  mkdir -p "$dir"
  chmod 700 "$dir"
  if [ "$(id -u)" = 0 ]; then chown nobody:nogroup "$dir"; fi
  cd "$dir"
  as_owner "$bin/initdb" -D "$dir/data" -U qlm --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    exit 1
  }
  opts="-k $dir -c listen_addresses= -c max_connections=400 -c shared_buffers=64MB"
  if [ "${QLM_PG_FAST:-0}" = 1 ]; then opts="$opts -c fsync=off -c synchronous_commit=off -c full_page_writes=off"; fi
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$opts" start >/dev/null || {
    cat "$dir/server.log" >&2
    exit 1
  }
  echo "postgresql:///postgres?host=$dir&user=qlm"
  ;;
stop)
  if [ -d "$dir/data" ]; then
    (cd "$dir" && as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1) || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
