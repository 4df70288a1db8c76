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
  for f in "$tmp"/*.out "$tmp"/*/qlmplus.log "$tmp"/upnpd.log; do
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

# The router lets STUN answers in (miniupnpd checks with STUN that its
# outside address is public, and asks for answers from the other address
# and port), and gives miniupnpd's chains a place in its tables: forwards
# in "miniupnpd", address translation in "prerouting_miniupnpd".
ip netns exec "$router" nft -f - <<NFT
insert rule inet filter input iifname "wan" udp sport { 3478, 3479 } accept
add chain inet filter miniupnpd
insert rule inet filter forward jump miniupnpd
add chain inet filter prerouting { type nat hook prerouting priority dstnat; policy accept; }
add chain inet filter postrouting { type nat hook postrouting priority srcnat; policy accept; }
add chain inet filter prerouting_miniupnpd
add chain inet filter postrouting_miniupnpd
add rule inet filter prerouting jump prerouting_miniupnpd
add rule inet filter postrouting jump postrouting_miniupnpd
NFT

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
  local method="$1" pmp=yes upnp=no drop="" got="" i
  case "$method" in
    pcp) drop="udp dport 5351 @th,64,8 0 drop" ;;     # NAT-PMP requests (version 0) unanswered
    nat-pmp) drop="udp dport 5351 @th,64,8 2 drop" ;; # PCP requests (version 2) unanswered
    upnp) pmp=no upnp=yes ;;
  esac
  [ -z "$drop" ] || ip netns exec "$router" nft insert rule inet filter input iifname lan $drop
  cat >"$tmp/upnpd.conf" <<CONF
ext_ifname=wan
listening_ip=lan
http_port=0
enable_natpmp=$pmp
enable_upnp=$upnp
ext_perform_stun=yes
ext_stun_host=$inet4.2
ext_stun_port=3478
secure_mode=yes
system_uptime=no
uuid=3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f
allow 1-65535 10.77.10.0/24 1-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  : >"$tmp/upnpd.log"
  ip netns exec "$router" miniupnpd -d -f "$tmp/upnpd.conf" -P "$tmp/upnpd.pid" >>"$tmp/upnpd.log" 2>&1 &
  local upnpd=$!
  daemons+=("$upnpd")
  for i in $(seq 1 40); do
    grep -q "Listening for NAT-PMP\|HTTP listening on port" "$tmp/upnpd.log" && break
    sleep 0.25
  done
  grep -q "Port forwarding is now disabled\|STUN: .*restrictive" "$tmp/upnpd.log" &&
    fail "$method: miniupnpd refuses to forward"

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

  kill -TERM "$upnpd"
  wait "$upnpd" 2>/dev/null || true
  keep=()
  for x in "${daemons[@]}"; do [ "$x" = "$upnpd" ] || keep+=("$x"); done
  daemons=("${keep[@]}")
  [ -z "$drop" ] || ip netns exec "$router" nft flush chain inet filter input
  [ -z "$drop" ] || lab_router_input
  echo "ok: $method"
}

# The router's input chain as netlab.sh made it, with the STUN rule above.
lab_router_input() {
  ip netns exec "$router" nft -f - <<NFT
add rule inet filter input iifname "wan" udp sport { 3478, 3479 } accept
add rule inet filter input iifname != "wan" accept
add rule inet filter input ct state established,related accept
add rule inet filter input icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept
add rule inet filter input drop
NFT
}

for m in pcp nat-pmp upnp; do round "$m"; done
echo "PASS: PCP, NAT-PMP and UPnP each map, show in the snapshot and the router's chain, and are removed at stop"
