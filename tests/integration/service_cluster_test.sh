#!/usr/bin/env bash
# Two quillmoor-service processes on one PostgreSQL database (a throw-away
# cluster) behind HAProxy (deploy/haproxy.cfg), and two qlm computers
# whose mesh sessions land on different processes: each sees the other
# online, a rename and a removal reach the other; then the process holding
# one computer is killed, that computer reconnects through HAProxy to the
# other process within its back-off, and the account is whole. Exits 77
# (skipped) without the PostgreSQL server binaries or HAProxy.
#
#   service_cluster_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
qlm="$1/cli/qlm"
service="$1/service/quillmoor-service"
command -v haproxy >/dev/null || { echo "SKIPPED: no haproxy (package haproxy)"; exit 77; }
[ -x /usr/lib/postgresql/15/bin/initdb ] || { echo "SKIPPED: no PostgreSQL server (package postgresql)"; exit 77; }

tmp=$(mktemp -d)
pgdir=$(mktemp -d /tmp/qlmpg-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$src/tests/support/pg_cluster.sh" stop "$pgdir" || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$tmp"/svc*/service.log "$tmp"/a/qlmplus.log "$tmp"/b/qlmplus.log "$tmp"/haproxy.out; do
    [ -f "$f" ] && { echo "--- $f"; tail -40 "$f"; }
  done
  exit 1
}
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
eventually() {  # CONDITION...: true once the command succeeds (polled; generous limit)
  for _ in $(seq 300); do "$@" && return 0; sleep 0.2; done
  return 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

db=$(QLM_PG_FAST=1 "$src/tests/support/pg_cluster.sh" start "$pgdir") || fail "PostgreSQL did not start"

start_service() {  # N PORT
  mkdir -p "$tmp/svc$1"
  QLM_DEBUG=1 "$service" --listen "127.0.0.1:$2" --data "$tmp/svc$1" --db "$db" --trusted-proxy 127.0.0.1 \
    >"$tmp/svc$1.out" 2>"$tmp/svc$1.err" &
  pids+=($!)
  eval "svc$1_pid=$!"
  eventually grep -q "listening on" "$tmp/svc$1.out" || fail "service $1 did not start: $(cat "$tmp/svc$1.err")"
}
p1=$(free_port); p2=$(free_port); lb=$(free_port)
start_service 1 "$p1"
start_service 2 "$p2"
QLM_LB_BIND="127.0.0.1:$lb" QLM_SERVICE_1="127.0.0.1:$p1" QLM_SERVICE_2="127.0.0.1:$p2" \
  haproxy -db -f "$src/deploy/haproxy.cfg" >"$tmp/haproxy.out" 2>&1 &
pids+=($!)
url="http://127.0.0.1:$lb"
eventually curl -sf "$url/healthz" -o /dev/null || fail "haproxy does not pass requests on"
export QLM_ACCOUNT="$url"

code_for() {  # ADDRESS: the newest code mailed to it, by whichever process
  local f
  f=$(grep -l "To: <$1>" "$tmp"/svc*/outbox/*.eml | xargs ls -t | head -1)
  sed -n 's/.*sign-in code is \([0-9]\{6\}\).*/\1/p' "$f" | head -1
}
q() { local d="$1"; shift; "$qlm" --data "$tmp/$d" --service "$url" "$@"; }
run() {
  "$qlm" --data "$tmp/$1" --service "$url" run --any-ports --no-beacons --udp-port -1 --stun "" --no-port-map \
    >"$tmp/$1.out" 2>&1 &
  pids+=($!)
  eventually grep -qs running "$tmp/$1/qlmplus.log" || fail "$1 did not start: $(cat "$tmp/$1.out")"
}
snap() { q "$1" snapshot; }
field() { snap "$1" | json "$2"; }
connected() { [ "$(field "$1" "d['service']['connected']")" = True ]; }
state_of() {  # COMPUTER DEVICE-ID: the state COMPUTER shows for DEVICE-ID ("" when unlisted)
  snap "$1" | json "next((x['state'] for x in d['devices'] if x['id'] == '$2'), '')"
}
online() { local s; s=$(state_of "$1" "$2"); [ -n "$s" ] && [ "$s" != offline ]; }
named() { snap "$1" | json "next((x['name'] for x in d['devices'] if x['id'] == '$2'), '')" | grep -qx "$3"; }
unlisted() { [ -z "$(state_of "$1" "$2")" ]; }
run a
run b
b_pid=$!
ida=$("$qlm" --data "$tmp/a" identity | json "d['device_id']")
idb=$("$qlm" --data "$tmp/b" identity | json "d['device_id']")
q a email-code ann@example.com >/dev/null
q a sign-in ann@example.com --code "$(code_for ann@example.com)" >/dev/null || fail "a sign-in"
account=$(field a "d['account']['id']")
eventually connected a || fail "a not connected"
q b email-code ann@example.com >/dev/null
q b sign-in ann@example.com --code "$(code_for ann@example.com)" >/dev/null || fail "b sign-in"
[ "$(field b "d['account']['id']")" = "$account" ] || fail "b joined another account"
eventually connected b || fail "b not connected"

# The two sessions went to different processes (HAProxy counts sessions).
in_log() { grep -q "device $1 of account $account online" "$tmp/svc$2/service.log"; }
eventually in_log "$ida" 1 || eventually in_log "$ida" 2 || fail "a's session is in no service log"
if in_log "$ida" 1; then ha=1; hb=2; else ha=2; hb=1; fi
eventually in_log "$idb" "$hb" || fail "both sessions on service $ha"

eventually online a "$idb" || fail "a does not see b online: $(snap a)"
eventually online b "$ida" || fail "b does not see a online: $(snap b)"

# A rename on one process reaches the computer on the other.
q b rename "Studio" >/dev/null || fail "rename"
eventually named a "$idb" Studio || fail "a does not see the new name: $(snap a)"

# Kill the process holding b while b is frozen: the other process takes
# the dead one's devices offline once its heartbeat lapses.
present() { [ "$(psql -tA "$db" -c "SELECT count(*) FROM presence WHERE device = '$1'")" != 0 ]; }
kill -STOP "$b_pid"
eval "kill -KILL \$svc${hb}_pid"
eventually eval '! present "$idb"' || fail "b stays online after its service died"
# b wakes up and reconnects through HAProxy to the remaining process within
# its back-off; both see each other online and the account is whole.
kill -CONT "$b_pid"
eventually in_log "$idb" "$ha" || fail "b did not reconnect to service $ha"
eventually connected b || fail "b not connected after the kill"
eventually present "$idb" || fail "b's new session is not known"
eventually online a "$idb" || fail "a never saw b again"
eventually online b "$ida" || fail "b does not see a after the kill: $(snap b)"
eventually named a "$idb" Studio || fail "the rename was lost"
[ "$(field b "d['account']['id']")" = "$account" ] || fail "b's account changed"

# A removal by a reaches b through the remaining process.
[ "$(q a remove-device "$idb")" = "$idb was removed from the account." ] || fail "remove-device"
eventually unlisted a "$idb" || fail "a still lists b"
eventually [ "$(field b "d['removed']")" = True ] || fail "b not removed: $(snap b)"
echo "service cluster: all checks passed"
