#!/usr/bin/env bash
# Router port mapping against a real router daemon (miniupnpd, nftables
# back end) on an easy home router of the lab's own internet: with PCP,
# NAT-PMP and UPnP IGD each the only method the router answers, a `qlm`
# computer behind it maps its UDP and TCP ports, its snapshot's "port_map"
# names the method, the router's nft chain holds the forwards, and they
# are gone once the computer stops. Every request goes to the lab's router
# (the computer's default gateway inside the lab); STUN only to the lab's
# servers.
#
#   port_map_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$1"
qlm="$build/cli/qlm"
. "$here/netlab.sh"

fail() {
  echo "FAIL: $*"
  for f in "$tmp"/*.out "$tmp"/*/qlmplus.log "$tmp"/home-upnpd.log; do
    [ -f "$f" ] || continue
    echo "--- $f"
    tail -n 30 "$f"
  done
  exit 1
}

lab_init "qpm$$"
lab_need nft turnserver miniupnpd "$lab_py"
lab_internet
lab_stun s1 2 3
lab_home home easy 10 # router "home" (198.18.0.10), host "home1" (10.77.10.11)
router="${p}home"
stun="$inet4.2:3478,$inet4.3:3478"

mkdir -p "$tmp/home1"
"$qlm" --data "$tmp/home1" identity >/dev/null
cat >"$tmp/home1/config.json" <<JSON
{"name": "home1", "account": {"id": "acct-one", "provider": "email", "display": "home1@example.com"},
 "service": "https://127.0.0.1:1"}
JSON
chmod 600 "$tmp/home1/config.json"

# port_map: the snapshot's network.port_map ("" if none).
port_map() {
  "$qlm" --data "$tmp/home1" snapshot 2>/dev/null | "$lab_py" -c '
import json, sys
try:
    print(json.load(sys.stdin).get("network", {}).get("port_map", ""))
except ValueError:
    print("")
'
}

forwards() { ip netns exec "$router" nft list chain inet filter prerouting_miniupnpd; }

# round METHOD: miniupnpd answering only METHOD; map, look, stop, look again.
round() {
  local method="$1" got="" i
  lab_upnpd home "$method"
  ip netns exec "${p}home1" "$qlm" --data "$tmp/home1" run --stun "$stun" --no-beacons \
    >"$tmp/home1-$method.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  for i in $(seq 1 60); do
    got=$(port_map)
    [ "$got" = "$method" ] && break
    sleep 0.5
  done
  [ "$got" = "$method" ] || fail "$method: port_map is \"$got\""
  grep -q "port mapping: udp 47782 -> 198.18.0.10:47782 via $method" "$tmp/home1/qlmplus.log" ||
    fail "$method: no log line for the UDP mapping"
  # miniupnpd writes the protocol as the IPv4 header's byte 9: 0x11 UDP, 0x6 TCP.
  local fw
  fw=$(forwards)
  grep -q "@nh,72,8 0x11 th dport 47782 dnat ip to 10.77.10.11:47782" <<<"$fw" ||
    fail "$method: the router forwards no UDP port: $fw"
  grep -q "@nh,72,8 0x6 th dport 443 dnat ip to 10.77.10.11:47781" <<<"$fw" ||
    fail "$method: the router forwards no TCP port 443: $fw"

  kill -TERM "$pid"
  wait "$pid" || fail "$method: qlm run exited with $?"
  ! grep -q "Sanitizer\|runtime error" "$tmp/home1-$method.out" || fail "$method: a sanitizer report"
  local keep=() x
  for x in "${pids[@]}"; do [ "$x" = "$pid" ] || keep+=("$x"); done
  pids=("${keep[@]}")
  fw=$(forwards)
  ! grep -q "dnat" <<<"$fw" || fail "$method: forwards left after the stop: $fw"
  lab_upnpd_stop home
  echo "ok: $method"
}

for m in pcp nat-pmp upnp; do round "$m"; done
echo "PASS: PCP, NAT-PMP and UPnP each map, show in the snapshot and the router's chain, and are removed at stop"
