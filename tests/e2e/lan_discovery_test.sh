#!/usr/bin/env bash
# LAN discovery between real computers: qlm processes in network
# namespaces of their own, bridged onto one LAN segment with no default
# route (so beacons must leave on each interface by themselves). Two
# computers of one account find each other by their broadcasts and link
# over TCP; a third joins later and links with both; a fourth, signed in
# to another account but on the others' device lists, is never linked.
# Each computer's view is read from its running process (`qlm snapshot`
# asks it through its control socket).
#
#   lan_discovery_test.sh BUILD_DIR
set -euo pipefail
qlm="$1/cli/qlm"

. "$(dirname "$0")/netlab.sh"
lab_init "qld$$"   # a prefix of our own, so parallel runs never meet
fail() {
  echo "FAIL: $*"
  for n in 1 2 3 4; do
    [ -f "$tmp/n$n/qlmplus.log" ] && { echo "--- n$n log"; cat "$tmp/n$n/qlmplus.log"; }
  done
  exit 1
}

for n in 1 2 3 4; do lab_node "n$n" "10.77.1.1$n"; done

# Identities, configurations and device lists.
declare -A ids pubs
for n in 1 2 3 4; do
  out=$("$qlm" --data "$tmp/n$n" identity)
  ids[$n]=$(printf '%s' "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["device_id"])')
  pubs[$n]=$(printf '%s' "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pub"])')
done
for n in 1 2 3 4; do
  account="acct-one"
  [ "$n" = 4 ] && account="acct-two"
  cat >"$tmp/n$n/config.json" <<JSON
{"name": "Node$n", "account": {"id": "$account", "provider": "email", "display": "t$n@example.com"},
 "service": "https://127.0.0.1:1"}
JSON
  # Every computer lists all four: only the account tag of the beacons
  # keeps the fourth apart.
  python3 - "$tmp/n$n/peers.json" "${ids[1]}" "${pubs[1]}" "${ids[2]}" "${pubs[2]}" \
    "${ids[3]}" "${pubs[3]}" "${ids[4]}" "${pubs[4]}" <<'PY'
import json, sys
path, rest = sys.argv[1], sys.argv[2:]
devices = [{"id": rest[i], "name": "Node%d" % (i // 2 + 1), "pub": rest[i + 1]} for i in range(0, 8, 2)]
json.dump({"devices": devices, "states": {}}, open(path, "w"), indent=1)
PY
  chmod 600 "$tmp/n$n/config.json" "$tmp/n$n/peers.json"
done

start() {  # n
  ip netns exec "${p}n$1" "$qlm" --data "$tmp/n$1" run --udp-port -1 --stun "" --no-port-map \
    >"$tmp/n$1.out" 2>&1 &
  pids+=($!)
}

# state N M: what computer N shows for computer M ("state|text|path").
state() {
  "$qlm" --data "$tmp/n$1" snapshot 2>/dev/null | python3 -c '
import json, sys
want = sys.argv[1]
try:
    snap = json.load(sys.stdin)
except ValueError:
    sys.exit(0)
for d in snap["devices"]:
    if d["id"] == want:
        print("%s|%s|%s" % (d["state"], d["text"], d.get("path", "")))
' "${ids[$2]}"
}

# wait_linked N M: N shows M as connected on this network, within 120 s
# (beacons go out every 3 s; the bound is for a loaded machine).
wait_linked() {
  local until=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$until" ]; do
    case "$(state "$1" "$2")" in
      "lan|Connected on this network|lan tcp 10.77.1.1$2:"*) return 0 ;;
    esac
    sleep 0.1
  done
  fail "computer $1 does not show computer $2 as linked: $(state "$1" "$2")"
}

start 1
start 4
start 2
wait_linked 1 2
wait_linked 2 1

start 3
for a in 1 2 3; do
  for b in 1 2 3; do
    [ "$a" = "$b" ] || wait_linked "$a" "$b"
  done
done

# The listener runs on the default port, and this computer is itself.
snap1=$("$qlm" --data "$tmp/n1" snapshot)
printf '%s' "$snap1" | python3 -c '
import json, sys
s = json.load(sys.stdin)
assert s["network"]["tcp_port"] == 47781, s["network"]
me = [d for d in s["devices"] if d["state"] == "this"]
assert len(me) == 1 and me[0]["text"] == "This computer", me
' || fail "snapshot of computer 1: $snap1"

# The computer of the other account heard everyone and linked with no one.
for a in 1 2 3; do
  [ "$(state "$a" 4)" = "offline|Offline|" ] || fail "computer $a shows computer 4 as $(state "$a" 4)"
  [ "$(state 4 "$a")" = "offline|Offline|" ] || fail "computer 4 shows computer $a as $(state 4 "$a")"
done
grep -q "linked to" "$tmp/n4/qlmplus.log" && fail "computer 4 linked"

grep -q "linked to Node2 (lan tcp 10.77.1.12:" "$tmp/n1/qlmplus.log" || fail "no link line in computer 1's log"

# A clean stop writes what each computer announced into the device cache.
kill -TERM "${pids[0]}"
wait "${pids[0]}" || fail "computer 1 did not stop cleanly"
pids=("${pids[@]:1}")
python3 - "$tmp/n1/peers.json" "${ids[2]}" "${ids[3]}" <<'PY' || fail "peers.json of computer 1: $(cat "$tmp/n1/peers.json")"
import json, sys
cache = json.load(open(sys.argv[1]))
for peer, name in ((sys.argv[2], "Node2"), (sys.argv[3], "Node3")):
    assert cache["states"][peer]["name"] == name, cache["states"]
    # Every computer serves relay streams (none runs with --no-peer-relay),
    # and each reaches the other two directly.
    assert cache["states"][peer].get("relay", False) is True, cache["states"][peer]
PY
# The others see computer 1 go. Its last beacons keep it reachable for
# 15 s: it shows as being connected to, or as waiting after a failed
# attempt, then as offline.
until=$((SECONDS + 120))
while [ "$SECONDS" -lt "$until" ]; do
  s=$(state 2 1)
  case "$s" in
    lan*|connecting*|"waiting|Waiting to reach Node1|") sleep 0.2 ;;
    "offline|Offline|") break ;;
    *) fail "computer 2 shows computer 1 as $s" ;;
  esac
done
[ "$(state 2 1)" = "offline|Offline|" ] || fail "computer 2 still shows computer 1 as $(state 2 1)"
echo "lan discovery: all checks passed"
