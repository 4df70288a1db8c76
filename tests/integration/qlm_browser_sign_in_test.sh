#!/usr/bin/env bash
# Browser sign-in with qlm against the real account and mesh service and
# the test OpenID provider, all on loopback; the "browser" is a script that
# follows the printed address. A computer signs in with a Google-like
# provider through its running qlm, one with a Microsoft-like provider
# (listening on 127.0.0.1 and [::1], redirect URI naming localhost) with no
# qlm running, and one with an Apple-like provider through the service's
# relay; each ends signed in with the right display text. A second sign-in
# started while one waits cancels the first without an error; the
# provider's failures end the sign-in with their text; and a mesh service
# that registers another device leaves no account behind.
#
#   qlm_browser_sign_in_test.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
qlm="$1/cli/qlm"
service="$1/service/quillmoor-service"
provider="$here/../support/test_provider.py"
browser="$here/../support/scripted_browser.py"
command -v openssl >/dev/null || { echo "SKIP: no openssl program"; exit 77; }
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
  for d in "$tmp"/*/qlmplus.log; do [ -f "$d" ] && { echo "--- $d"; cat "$d"; }; done
  [ -f "$tmp/svc/service.log" ] && { echo "--- service log"; cat "$tmp/svc/service.log"; }
  exit 1
}
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
eventually() {
  for _ in $(seq 300); do "$@" && return 0; sleep 0.2; done
  return 1
}

python3 "$provider" --dir "$tmp/prov" >"$tmp/prov.out" 2>"$tmp/prov.err" &
pids+=($!)
eventually grep -q "^listening on " "$tmp/prov.out" || fail "provider did not start: $(cat "$tmp/prov.err")"
prov=$(sed -n 's/^listening on //p' "$tmp/prov.out")

"$service" --listen 127.0.0.1:0 --data "$tmp/svc" --config "$tmp/prov/service.json" \
  >"$tmp/svc.out" 2>"$tmp/svc.err" &
pids+=($!)
eventually grep -q "^listening on " "$tmp/svc.out" || fail "service did not start: $(cat "$tmp/svc.err")"
url=$(sed -n 's/^listening on //p' "$tmp/svc.out" | head -1)
export QLM_ACCOUNT="$url" QLM_PROVIDERS="$tmp/prov/providers.json"

run() {  # DATA-NAME [MESH-URL]
  "$qlm" --data "$tmp/$1" --service "${2:-$url}" run --any-ports --no-beacons --udp-port -1 --stun "" --no-port-map \
    >"$tmp/$1.out" 2>&1 &
  pids+=($!)
  eventually grep -q running "$tmp/$1/qlmplus.log" || fail "$1 did not start: $(cat "$tmp/$1.out")"
}
snap() { "$qlm" --data "$tmp/$1" snapshot; }
begin() {  # DATA-NAME PROVIDER TAG [MESH-URL]: starts sign-in in the background; prints the address
  # A subshell of its own, so that the address can be read here: the exit
  # status comes back in a file, and the subshell holds no end of the pipe
  # the caller reads the address from.
  ( rc=0; "$qlm" --data "$tmp/$1" --service "${4:-$url}" sign-in --provider "$2" >"$tmp/$3.out" 2>"$tmp/$3.err" \
      || rc=$?; echo "$rc" >"$tmp/$3.rc" ) </dev/null >/dev/null 2>&1 &
  eventually test -s "$tmp/$3.out" || fail "$3: no address: $(cat "$tmp/$3.err")"
  head -1 "$tmp/$3.out"
}
finish() {  # TAG: waits for the command; prints its exit status
  eventually test -s "$tmp/$1.rc" || fail "$1 did not end"
  cat "$tmp/$1.rc"
}
param() { python3 -c 'import sys,urllib.parse as u; print(u.parse_qs(u.urlsplit(sys.argv[1]).query)[sys.argv[2]][0])' "$@"; }

# The snapshot offers the configured providers.
mkdir -p "$tmp/a"
[ "$(snap a | json "[p['id'] for p in d['providers']]")" = "['google', 'apple', 'microsoft']" ] \
  || fail "providers: $(snap a)"

# Google-like, through the running qlm.
run a
u=$(begin a google g1)
[ "$(snap a | json "d.get('signing_in')")" = Google ] || fail "not signing in with Google: $(snap a)"
case "$(param "$u" redirect_uri)" in http://127.0.0.1:*/) ;; *) fail "google redirect $(param "$u" redirect_uri)" ;; esac
page=$(python3 "$browser" "$u")
[ "$(echo "$page" | head -1)" = "Signed in" ] || fail "google page: $page"
[ "$(finish g1)" = 0 ] || fail "google sign-in: $(cat "$tmp/g1.err")"
[ "$(sed -n 2p "$tmp/g1.out" | json "d['provider'], d['display']")" = "google ada.google@example.test" ] \
  || fail "google account: $(cat "$tmp/g1.out")"
eventually sh -c "\"$qlm\" --data \"$tmp/a\" snapshot | grep -q '\"connected\": true'" || fail "a not connected"

# Microsoft-like, with no qlm running: both loopback addresses, localhost.
mkdir -p "$tmp/b"
u=$(begin b microsoft m1)
redirect=$(param "$u" redirect_uri)
case "$redirect" in http://localhost:*/) ;; *) fail "microsoft redirect $redirect" ;; esac
port=${redirect#http://localhost:}
port=${port%/}
if python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1", 0))' 2>/dev/null; then
  [ "$(curl -gs -o /dev/null -w '%{http_code}' "http://[::1]:$port/favicon.ico")" = 404 ] || fail "no [::1] listener"
fi
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/favicon.ico")" = 404 ] || fail "no 127.0.0.1 listener"
page=$(python3 "$browser" "$u")
[ "$(echo "$page" | head -1)" = "Signed in" ] || fail "microsoft page: $page"
[ "$(finish m1)" = 0 ] || fail "microsoft sign-in: $(cat "$tmp/m1.err")"
[ "$(sed -n 2p "$tmp/m1.out" | json "d['provider'], d['display']")" = "microsoft ada@contoso.test" ] \
  || fail "microsoft account: $(cat "$tmp/m1.out")"

# Apple-like, through the service's relay.
mkdir -p "$tmp/c"
u=$(begin c apple a1)
[ "$(param "$u" redirect_uri)" = "$url/v1/app/apple/return" ] || fail "apple redirect: $u"
[ "$(param "$u" response_mode)" = form_post ] || fail "apple response mode: $u"
page=$(python3 "$browser" "$u")
[ "$(echo "$page" | head -1)" = "Signed in" ] || fail "apple page: $page"
[ "$(finish a1)" = 0 ] || fail "apple sign-in: $(cat "$tmp/a1.err")"
[ "$(sed -n 2p "$tmp/a1.out" | json "d['provider'], d['display']")" = "apple ada.apple@example.test" ] \
  || fail "apple account: $(cat "$tmp/a1.out")"

# A second sign-in while one waits cancels the first, which is no error.
run d
u1=$(begin d google d1)
u2=$(begin d microsoft d2)
[ "$(finish d1)" = 1 ] || fail "the first sign-in did not end"
grep -q "sign-in cancelled" "$tmp/d1.err" || fail "first sign-in: $(cat "$tmp/d1.err")"
[ "$(snap d | json "d.get('signing_in'), d.get('sign_in_error')")" = "Microsoft None" ] \
  || fail "after the cancel: $(snap d)"
[ "$(python3 "$browser" "$u1" | head -1)" != "Signed in" ] || fail "the cancelled flow signed in"
[ "$(python3 "$browser" "$u2" | head -1)" = "Signed in" ] || fail "second page"
[ "$(finish d2)" = 0 ] || fail "second sign-in: $(cat "$tmp/d2.err")"

# The provider's failures end the sign-in with their text, shown on the
# page and kept in the snapshot.
run e
for c in "error|The user said no.|google" "invalid_grant|invalid_grant|google" \
  "no_id_token|token request failed: 200 OK|microsoft" "no_id_token|no ID token|apple"; do
  IFS='|' read -r mode text pid <<<"$c"
  curl -s "$prov/_mode?set=$mode" >/dev/null
  u=$(begin e "$pid" "f$mode$pid")
  page=$(python3 "$browser" "$u")
  [ "$(echo "$page" | head -1)" = "Not signed in" ] || fail "$mode page: $page"
  [ "$(finish "f$mode$pid")" = 1 ] || fail "$mode: signed in"
  grep -qF "$text" "$tmp/f$mode$pid.err" || fail "$mode: $(cat "$tmp/f$mode$pid.err")"
  [ "$(snap e | json "d.get('sign_in_error')")" = "$text" ] || fail "$mode: snapshot $(snap e)"
done
# Tokens the service refuses: another audience, expired.
for mode in wrong_audience expired; do
  curl -s "$prov/_mode?set=$mode" >/dev/null
  u=$(begin e google "s$mode")
  python3 "$browser" "$u" >/dev/null
  [ "$(finish "s$mode")" = 1 ] || fail "$mode token accepted"
  [ "$(snap e | json "d['signed_in']")" = False ] || fail "$mode: signed in"
done
curl -s "$prov/_mode?set=" >/dev/null

# A mesh service that registers another device: no account is written.
python3 "$provider" --dir "$tmp/proxy" --join-proxy "$url" >"$tmp/proxy.out" 2>"$tmp/proxy.err" &
pids+=($!)
eventually grep -q "^listening on " "$tmp/proxy.out" || fail "proxy did not start"
mesh=$(sed -n 's/^listening on //p' "$tmp/proxy.out")
mkdir -p "$tmp/f"
u=$(begin f google x1 "$mesh")
python3 "$browser" "$u" >/dev/null
[ "$(finish x1)" = 1 ] || fail "another device was accepted"
grep -q "the service registered a different device" "$tmp/x1.err" || fail "other device: $(cat "$tmp/x1.err")"
[ "$(snap f | json "d['signed_in'], 'account' in d")" = "False False" ] || fail "account written: $(snap f)"

echo PASS
