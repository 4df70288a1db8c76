#!/usr/bin/env bash
# What `qlm` learns about its network on the lab's own internet (netlab.sh):
# behind the easy router its NAT is "easy", behind the hard one "hard", on a
# public host "open"; on the IPv6-only host behind DNS64 + NAT64 it finds
# the NAT64 prefix; and where port 47782 is taken the snapshot shows the
# UDP port it got instead. STUN goes only to the lab's two servers.
#
#   internet_facts_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$1"
qlm="$build/cli/qlm"
. "$here/netlab.sh"

fail() {
  echo "FAIL: $*"
  for f in "$tmp"/*.out; do
    [ -f "$f" ] || continue
    echo "--- $f"
    tail -n 30 "$f"
  done
  exit 1
}

lab_init "qif$$"
lab_need nft turnserver unbound tayga "$lab_py"
lab_internet
lab_stun s1 2 3
lab_stun s2 4 5
lab_public pub 30
lab_home easy easy 10 # host "easy1"
lab_home hard hard 20 # host "hard1"
lab_nat64 six 60      # IPv6-only host "six1"
lab_hold_udp pub 47782

stun="$inet4.2:3478,$inet4.4:3478"
hosts=(easy1 hard1 pub six1)
for h in "${hosts[@]}"; do
  mkdir -p "$tmp/$h"
  "$qlm" --data "$tmp/$h" identity >/dev/null
  cat >"$tmp/$h/config.json" <<JSON
{"name": "$h", "account": {"id": "acct-one", "provider": "email", "display": "$h@example.com"},
 "service": "https://127.0.0.1:1"}
JSON
  chmod 600 "$tmp/$h/config.json"
  # ip netns exec (not nsenter): the IPv6-only host's resolver is the DNS64,
  # set through /etc/netns for this command only.
  ip netns exec "$p$h" "$qlm" --data "$tmp/$h" run --stun "$stun" --no-port-map --no-beacons \
    >"$tmp/$h.out" 2>&1 &
  pids+=($!)
done

# net H KEY: the value of the snapshot's network.KEY on host H ("" if none).
net() {
  "$qlm" --data "$tmp/$1" snapshot 2>/dev/null | "$lab_py" -c '
import json, sys
try:
    v = json.load(sys.stdin).get("network", {}).get(sys.argv[1], "")
except ValueError:
    v = ""
print(str(v).lower() if isinstance(v, bool) else v)
' "$2"
}

# expect H KEY VALUE: within 30 s host H shows VALUE.
expect() {
  local got="" i
  for i in $(seq 1 60); do
    got=$(net "$1" "$2")
    [ "$got" = "$3" ] && return 0
    sleep 0.5
  done
  fail "$1: network.$2 is \"$got\", wanted \"$3\""
}

expect easy1 nat easy
expect hard1 nat hard
expect pub nat open
expect six1 nat64 true
for h in easy1 hard1 six1; do expect "$h" udp_port 47782; done
port=$(net pub udp_port)
[ -n "$port" ] && [ "$port" != 0 ] && [ "$port" != 47782 ] || fail "pub: udp_port is \"$port\" with 47782 taken"
grep -q "NAT64 prefix 64:ff9b::/96" "$tmp/six1/qlmplus.log" || fail "six1: no NAT64 line in the log"
echo "PASS: easy, hard, open, NAT64 and a taken port ($port) as the snapshots show them"
