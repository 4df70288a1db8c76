#!/usr/bin/env bash
# Signing in with qlm against the real account and mesh service on
# loopback: two computers join one account by e-mail (the code read from
# the service's outbox), see each other on their device lists, one takes
# the other off the account, and deleting the account signs every computer
# out. The first computer signs in with no qlm running (the command opens
# the core itself); the second through its running qlm's control socket.
#
#   qlm_account_test.sh BUILD_DIR
set -euo pipefail
qlm="$1/cli/qlm"
service="$1/service/quillmoor-service"
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for d in a b; do [ -f "$tmp/$d/qlmplus.log" ] && { echo "--- $d log"; cat "$tmp/$d/qlmplus.log"; }; done
  exit 1
}
json() {  # FIELD-EXPRESSION: reads JSON on stdin, prints a Python expression of it
  python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"
}
eventually() {  # CONDITION...: true once the command succeeds (polled; generous limit)
  for _ in $(seq 300); do "$@" && return 0; sleep 0.2; done
  return 1
}

"$service" --listen 127.0.0.1:0 --data "$tmp/svc" >"$tmp/svc.out" 2>"$tmp/svc.err" &
pids+=($!)
eventually grep -q "listening on" "$tmp/svc.out" || fail "service did not start: $(cat "$tmp/svc.err")"
url=$(sed -n 's/^listening on //p' "$tmp/svc.out" | head -1)
export QLM_ACCOUNT="$url"

code_for() {  # ADDRESS: the newest code mailed to it
  local f
  f=$(grep -l "To: <$1>" "$tmp/svc/outbox"/*.eml | sort -t- -k1,1n -k2,2 | tail -1)
  sed -n 's/.*sign-in code is \([0-9]\{6\}\).*/\1/p' "$f" | head -1
}
q() {  # DATA-NAME ARGS...
  local d="$1"; shift
  "$qlm" --data "$tmp/$d" --service "$url" "$@"
}
run() {  # DATA-NAME
  "$qlm" --data "$tmp/$1" --service "$url" run --any-ports --no-beacons --udp-port -1 --stun "" --no-port-map \
    >"$tmp/$1.out" 2>&1 &
  pids+=($!)
  eventually grep -q running "$tmp/$1/qlmplus.log" || fail "$1 did not start: $(cat "$tmp/$1.out")"
}
snap() { q "$1" snapshot; }
lists() { snap "$1" | json "'$2' in [x['id'] for x in d['devices']]" | grep -qx True; }
field() { snap "$1" | json "$2"; }
not_lists() { ! lists "$@"; }
connected() { [ "$(field "$1" "d['service']['connected']")" = True ]; }
removed() { [ "$(field "$1" "d['removed']")" = True ]; }

# Computer A, with no qlm running: bad input first, then the code.
set +e
out=$(q a sign-in ann@example.com 2>&1); rc=$?
set -e
[ $rc -eq 2 ] || fail "sign-in without code or password: exit $rc"
[ "$(q a email-code Ann@Example.com)" = "A sign-in code was sent to ann@example.com." ] || fail "email-code"
code=$(code_for ann@example.com)
[ ${#code} -eq 6 ] || fail "no code in the outbox"
wrong=000000; [ "$code" = 000000 ] && wrong=111111
set +e
out=$(q a sign-in ann@example.com --code $wrong 2>&1); rc=$?
set -e
[ $rc -eq 1 ] || fail "wrong code: exit $rc"
[ "$out" = "qlm: That code is not right. Check the e-mail and try again." ] || fail "wrong code: $out"
[ "$(field a "d['signed_in']")" = False ] || fail "signed in after a wrong code"
out=$(q a sign-in " ann@example.com " --code " $code ")
case "$out" in "Signed in as ann@example.com (account "*")." ) ;; *) fail "sign-in: $out" ;; esac
account=$(field a "d['account']['id']")
ida=$("$qlm" --data "$tmp/a" identity | json "d['device_id']")

# Computer B signs in through its running qlm.
run b
idb=$("$qlm" --data "$tmp/b" identity | json "d['device_id']")
[ "$(field b "d['signed_in']")" = False ] || fail "b signed in too early"
q b email-code ann@example.com >/dev/null
printf 'a new password\n' | q b sign-in ann@example.com --code "$(code_for ann@example.com)" --password-stdin >/dev/null \
  || fail "b sign-in"
[ "$(field b "d['account']['id']")" = "$account" ] || fail "b joined another account"
eventually connected b || fail "b not connected: $(field b "d['service']")"

# A runs too; each sees the other.
run a
eventually lists a "$idb" || fail "a does not list b: $(snap a)"
eventually lists b "$ida" || fail "b does not list a: $(snap b)"

# The password works on a third data directory (and signs nothing else out).
printf 'a new password\n' | q c sign-in ANN@example.com --password-stdin >/dev/null || fail "password sign-in"
eventually lists a "$("$qlm" --data "$tmp/c" identity | json "d['device_id']")" || fail "a does not list c"

# A takes B off the account: B knows it is removed, A no longer lists it.
[ "$(q a remove-device "$idb")" = "$idb was removed from the account." ] || fail "remove-device"
eventually removed b || fail "b not removed: $(snap b)"
[ "$(field b "d['signed_in']")" = False ] || fail "b still signed in"
eventually not_lists a "$idb" || fail "a still lists b"

# B signs in again; then A deletes the account and B is signed out.
q b email-code ann@example.com >/dev/null
q b sign-in ann@example.com --code "$(code_for ann@example.com)" >/dev/null || fail "b second sign-in"
[ "$(field b "d['removed']")" = False ] || fail "b still marked removed"
eventually connected b || fail "b not connected again"
[ "$(q a delete-account)" = "The account was deleted." ] || fail "delete-account"
[ "$(field a "d['signed_in']")" = False ] || fail "a still signed in"
[ "$(field a "'account' in d")" = False ] || fail "a keeps the account"
eventually removed b || fail "b not signed out: $(snap b)"

# Without GLib's TLS backend nothing goes out in the clear: https services
# give a clear error at once, and `run` does not start.
mkdir -p "$tmp/no-modules"
tls_text="Secure connections are not available: the GLib TLS backend (package glib-networking) is not installed."
set +e
out=$(env -u QLM_ACCOUNT GIO_MODULE_DIR="$tmp/no-modules" "$qlm" --data "$tmp/d" email-code x@example.com 2>&1); rc=$?
[ $rc -eq 1 ] && [ "$out" = "qlm: $tls_text" ] || fail "no TLS backend, email-code: $rc $out"
out=$(env -u QLM_ACCOUNT GIO_MODULE_DIR="$tmp/no-modules" "$qlm" --data "$tmp/d" run --any-ports --no-beacons \
  --udp-port -1 --stun "" --no-port-map 2>&1); rc=$?
set -e
[ $rc -eq 1 ] && [ "$(printf '%s\n' "$out" | tail -1)" = "qlm: $tls_text" ] || fail "no TLS backend, run: $rc $out"
echo "qlm account: all checks passed"
