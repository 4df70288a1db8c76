#!/usr/bin/env bash
# Two `qlm` computers of one account, each behind a hard NAT (a random
# outside port per destination, so neither can aim its probes at a port the
# other's router will let in; such a pair finds no direct path, as
# punch_pairs_test.sh shows), IPv4 only. One router runs miniupnpd
# (lab_upnpd) and its computer maps its UDP port there: the "map" candidate
# it offers is a port the router forwards, so the other computer's probes
# get through and the two link directly over QUIC. The computer behind the
# plain router sees the link's address as the mapping router's outside
# address with the mapped port, the mapping computer's snapshot names the
# method in "port_map", and a file syncs both ways over the link.
#
#   port_map_punch_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/qlm_net.sh"

qnet_init "$1" "qmq$$"
lab_need nft turnserver miniupnpd
lab_stun s1 2 3
stun="$inet4.2:3478,$inet4.3:3478"
qnet_service 40
lab_home -4 hm hard 20 # router "hm" (198.18.0.20) runs miniupnpd
lab_home -4 hp hard 21
lab_upnpd hm
mapped=$(lab_addr4 hm)

qnet_computer Mapper hm1
qnet_computer Plain hp1
qnet_port_map Mapper
qnet_sign_in_pairs pmap "Mapper Plain"
qnet_start Mapper
qnet_start Plain
started=$SECONDS

# net NAME KEY: the KEY of NAME's snapshot's "network" ("" when absent).
net() {
  "$qlm" --data "$tmp/$1" snapshot 2>/dev/null | "$lab_py" -c '
import json, sys
try:
    print(json.load(sys.stdin).get("network", {}).get(sys.argv[1], ""))
except ValueError:
    print("")' "$2"
}
port_map_is() { [ "$(net "$1" port_map)" = "$2" ]; }

await -t 30 "Mapper maps its ports (port_map \"pcp\")" port_map_is Mapper pcp
udp_port=$(net Mapper udp_port)
grep -q "port mapping: udp $udp_port -> $mapped:$udp_port via pcp" "$tmp/Mapper/qlmplus.log" ||
  fail "Mapper: no log line for its UDP mapping on $mapped"
forwards=$(ip netns exec "${p}hm" nft list chain inet filter prerouting_miniupnpd)
grep -q "th dport $udp_port dnat ip to $(lab_addr4 hm1):$udp_port" <<<"$forwards" ||
  fail "the router forwards no UDP port $udp_port: $forwards"
[ -z "$(net Plain port_map)" ] || fail "Plain maps ports: \"$(net Plain port_map)\""

await -t 60 "Mapper links directly over QUIC with Plain" direct_quic Mapper Plain
await -t 10 "Plain links directly over QUIC with Mapper" direct_quic Plain Mapper
# The side with the smaller device ID offers and dials; either way the
# link is the one through the forwarded port.
first=Plain
grep -q "debug: signal offer -> Plain " "$tmp/Mapper/qlmplus.log" && first=Mapper
echo "linked after $((SECONDS - started)) s, $first offering: Plain $(dev Plain Mapper path), Mapper $(dev Mapper Plain path)"
got=$(dev Plain Mapper path)
[ "$got" = "direct quic $mapped:$udp_port" ] ||
  fail "Plain: path to Mapper is \"$got\", wanted direct quic to the mapped $mapped:$udp_port"

put Mapper from-mapper.txt "made behind the mapping router"
put Plain from-plain.txt "made behind the plain router"
await -t 30 "from-mapper.txt reaches Plain" file_arrived Plain from-mapper.txt "made behind the mapping router"
await -t 30 "from-plain.txt reaches Mapper" file_arrived Mapper from-plain.txt "made behind the plain router"

qnet_finish
echo "PASS: two hard NATs link directly through the port one router maps, and the folder syncs"
