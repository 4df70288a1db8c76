#!/usr/bin/env bash
# Two computers of one account on one LAN segment, each in a network
# namespace of its own, and the account and mesh service in a third. Both
# sign in by e-mail (the code read from the service's outbox), see each
# other on their device lists, link over the LAN and keep a folder the
# same. Taking one off the account ends the link and marks it removed;
# after it signs in again, deleting the account signs every computer out.
#
# The service is not on the computers' own loopback here, so they reach
# it over plain http with the development setting QLM_PLAIN_SERVICE=1.
#
#   account_sync_test.sh BUILD_DIR
set -euo pipefail
qlm="$1/cli/qlm"
service="$1/service/quillmoor-service"

. "$(dirname "$0")/netlab.sh"
lab_init "qla$$"
fail() {
  echo "FAIL: $*"
  for n in 1 2; do [ -f "$tmp/n$n/qlmplus.log" ] && { echo "--- n$n log"; cat "$tmp/n$n/qlmplus.log"; }; done
  [ -f "$tmp/svc/service.log" ] && { echo "--- service log"; cat "$tmp/svc/service.log"; }
  exit 1
}
eventually() {  # CONDITION...: polled with a generous limit
  for _ in $(seq 600); do "$@" && return 0; sleep 0.2; done
  return 1
}

lab_node svc 10.78.1.10
lab_node n1 10.78.1.11
lab_node n2 10.78.1.12

ip netns exec "${p}svc" "$service" --listen 10.78.1.10:0 --plain-http --data "$tmp/svc" \
  >"$tmp/svc.out" 2>"$tmp/svc.err" &
pids+=($!)
eventually grep -q "^listening on " "$tmp/svc.out" || fail "service did not start: $(cat "$tmp/svc.err")"
url=$(sed -n 's/^listening on //p' "$tmp/svc.out" | head -1)
export QLM_ACCOUNT="$url" QLM_PLAIN_SERVICE=1

folder=0123456789abcdef
for n in 1 2; do
  mkdir -p "$tmp/n$n/Docs"
  "$qlm" --data "$tmp/n$n" identity >/dev/null
  cat >"$tmp/n$n/config.json" <<JSON
{"name": "Node$n", "folders": [{"id": "$folder", "label": "Docs", "path": "$tmp/n$n/Docs"}]}
JSON
  chmod 600 "$tmp/n$n/config.json"
done
id1=$("$qlm" --data "$tmp/n1" identity | python3 -c 'import json,sys; print(json.load(sys.stdin)["device_id"])')
id2=$("$qlm" --data "$tmp/n2" identity | python3 -c 'import json,sys; print(json.load(sys.stdin)["device_id"])')

start() {  # N
  ip netns exec "${p}n$1" "$qlm" --data "$tmp/n$1" --service "$url" run --udp-port -1 --stun "" --no-port-map \
    >"$tmp/n$1.out" 2>&1 &
  pids+=($!)
  eventually grep -qs running "$tmp/n$1/qlmplus.log" || fail "computer $1 did not start: $(cat "$tmp/n$1.out")"
}
code_for() {  # ADDRESS
  local f
  f=$(grep -l "To: <$1>" "$tmp/svc/outbox"/*.eml | sort -t- -k1,1n -k2,2 | tail -1)
  sed -n 's/.*sign-in code is \([0-9]\{6\}\).*/\1/p' "$f" | head -1
}
sign_in() {  # N: through the running qlm's control socket
  "$qlm" --data "$tmp/n$1" email-code ann@example.com >/dev/null || fail "email-code on $1"
  "$qlm" --data "$tmp/n$1" sign-in ann@example.com --code "$(code_for ann@example.com)" >/dev/null \
    || fail "sign-in on $1"
}
snap() { "$qlm" --data "$tmp/n$1" snapshot 2>/dev/null; }
# shows N ID: the device list of N names ID, in state ("" = any)
state() {  # N ID
  snap "$1" | python3 -c '
import json, sys
for d in json.load(sys.stdin)["devices"]:
    if d["id"] == sys.argv[1]:
        print(d["state"])' "$2"
}
linked() { [ "$(state "$1" "$2")" = lan ]; }
absent() { [ -z "$(state "$1" "$2")" ]; }
removed() { snap "$1" | python3 -c 'import json,sys; sys.exit(0 if json.load(sys.stdin)["removed"] else 1)'; }
signed_in() { snap "$1" | python3 -c 'import json,sys; sys.exit(0 if json.load(sys.stdin)["signed_in"] else 1)'; }
same_file() { [ -f "$tmp/n2/Docs/$1" ] && cmp -s "$tmp/n1/Docs/$1" "$tmp/n2/Docs/$1"; }

start 1
start 2
sign_in 1
sign_in 2
eventually linked 1 "$id2" || fail "computer 1 shows computer 2 as '$(state 1 "$id2")'"
eventually linked 2 "$id1" || fail "computer 2 shows computer 1 as '$(state 2 "$id1")'"

# A file made on computer 1 arrives on computer 2.
head -c 100000 /dev/urandom >"$tmp/n1/Docs/report.bin"
eventually same_file report.bin || fail "report.bin did not arrive: $(snap 2)"

# Computer 1 takes computer 2 off the account: the link ends, computer 2
# knows it was removed, computer 1 no longer lists it.
"$qlm" --data "$tmp/n1" remove-device "$id2" >/dev/null || fail "remove-device"
eventually removed 2 || fail "computer 2 not marked removed: $(snap 2)"
eventually absent 1 "$id2" || fail "computer 1 still lists computer 2"
grep -q "link to Node2 closed\|closing link to $id2" "$tmp/n1/qlmplus.log" || fail "the link to computer 2 did not end"

# Signed in again, computer 2 links again; then the account is deleted.
sign_in 2
signed_in 2 || fail "computer 2 not signed in again"
eventually linked 1 "$id2" || fail "no link after signing in again: '$(state 1 "$id2")'"
"$qlm" --data "$tmp/n1" delete-account >/dev/null || fail "delete-account"
signed_in 1 && fail "computer 1 still signed in"
eventually removed 2 || fail "computer 2 not signed out by the deletion: $(snap 2)"
echo "account and sync: all checks passed"
