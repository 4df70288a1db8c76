#!/usr/bin/env bash
# The lab's own internet (netlab.sh), checked with nothing of the program:
# two STUN servers, an easy and a hard home router, a public host, an
# IPv4-only host and an IPv6-only home behind DNS64 + NAT64. A small STUN
# client (stun_probe.py) asks every server endpoint from one socket, as the
# program's NAT classification will; udp_peer.py plays the other UDP roles.
# Prints how long building (up) and removing (down) the lab took.
#
#   netlab_internet_test.sh BUILD_DIR   (the build is not used)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netlab.sh"

fail() {
  echo "FAIL: $*"
  exit 1
}
ex() { ip netns exec "$p$1" "${@:2}"; }                 # NODE COMMAND...
probe() { ex "$1" "$lab_py" "$here/stun_probe.py" "${@:2}"; } # NODE ARGS...
peer() { ex "$1" "$lab_py" "$here/udp_peer.py" "${@:2}"; }    # NODE ARGS...
spawn() { ip netns exec "$p$1" "${@:2}" & }                  # NODE COMMAND...: id in $!
mapped() { awk '{print $2}' <<<"$1" | sort -u; }            # PROBE-OUTPUT
now() { echo "${EPOCHREALTIME/,/.}"; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.2f s", b - a}'; }

lab_init "qni$$"
lab_need nft turnserver unbound tayga "$lab_py" getent ss
t0=$(now)
lab_internet
lab_stun s1 2 3
lab_stun s2 4 5
lab_public pub 30
lab_public -4 v4 40
lab_home easy easy 10 # router "easy", host "easy1"
lab_home hard hard 20
lab_nat64 six 60 # router "six", IPv6-only host "six1"
echo "up: $(took "$t0")"

stun4=() stun6=()
for n in 2 3 4 5; do
  stun4+=("$inet4.$n:3478" "$inet4.$n:3479")
  stun6+=("[$inet6:$n]:3478" "[$inet6:$n]:3479")
done

# Nothing can leave: only home hosts have a default route, to their router.
for ns in "${nodes[@]}"; do
  case "$ns" in "${p}easy1" | "${p}hard1" | "${p}six1") continue ;; esac
  if ip -n "$ns" route get 192.0.2.1 >/dev/null 2>&1 || ip -n "$ns" -6 route get 2001:db8::1 >/dev/null 2>&1; then
    fail "$ns has a route off the lab"
  fi
done

# Easy: every IPv4 server sees the router's address and the host's own port;
# IPv6 is not translated.
out=$(probe easy1 --port 40000 "${stun4[@]}" "${stun6[@]}") || fail "easy1: a server did not answer: $out"
echo "$out"
[ "$(mapped "$(grep -v '^\[' <<<"$out")")" = "$(lab_addr4 easy):40000" ] ||
  fail "easy1: IPv4 mappings are not all $(lab_addr4 easy):40000"
[ "$(mapped "$(grep '^\[' <<<"$out")")" = "[$(lab_addr6 easy1)]:40000" ] ||
  fail "easy1: IPv6 mappings are not all its own address"

# Hard: the router's address, a port per destination (two of eight random
# ports may meet by chance).
out=$(probe hard1 --port 40000 "${stun4[@]}") || fail "hard1: a server did not answer: $out"
echo "$out"
[ "$(mapped "$out" | cut -d: -f1 | sort -u)" = "$(lab_addr4 hard)" ] || fail "hard1: not mapped to its router"
ports=$(mapped "$out" | wc -l)
[ "$ports" -ge 7 ] || fail "hard1: only $ports distinct ports for 8 destinations"

# Public: the host's own address and port.
out=$(probe pub --port 40000 "${stun4[@]}" "${stun6[@]:0:2}") || fail "pub: a server did not answer: $out"
[ "$(mapped "$(grep -v '^\[' <<<"$out")")" = "$(lab_addr4 pub):40000" ] || fail "pub: $out"
[ "$(mapped "$(grep '^\[' <<<"$out")")" = "[$(lab_addr6 pub)]:40000" ] || fail "pub: $out"

# IPv6 only: DNS64 answers with the well-known prefix, NAT64 carries UDP to
# an IPv4-only host, which sees the translator's public address.
out=$(ex six1 getent ahostsv6 ipv4only.arpa) || fail "six1: ipv4only.arpa does not resolve"
for want in 64:ff9b::c000:aa 64:ff9b::c000:ab; do
  grep -q "^$want " <<<"$out" || fail "six1: ipv4only.arpa lacks $want: $out"
done
out=$(ex six1 getent ahostsv6 v4.lab.example) || fail "six1: v4.lab.example does not resolve"
grep -q '^64:ff9b::c612:28 ' <<<"$out" || fail "six1: v4.lab.example not synthesized: $out"
out=$(ex six1 getent ahostsv6 pub.lab.example) || fail "six1: pub.lab.example does not resolve"
grep -q "^$(lab_addr6 pub) " <<<"$out" || fail "six1: pub.lab.example is not its own IPv6: $out"
ex six1 ip -4 addr show | grep -q 'inet .*eth0' && fail "six1 has an IPv4 address"

spawn v4 "$lab_py" "$here/udp_peer.py" echo 5000 >"$tmp/v4-echo" 2>&1
pids+=($!)
spawn pub "$lab_py" "$here/udp_peer.py" echo 5000 >"$tmp/pub-echo" 2>&1
pids+=($!)
for f in v4-echo pub-echo; do lab_wait "$f starts" "$tmp/$f" grep -q ready "$tmp/$f"; done
out=$(peer six1 ask "[64:ff9b::$(lab_addr4 v4)]:5000" through64) || fail "six1: no answer through NAT64"
[[ $out == "[64:ff9b::c612:28]:5000 $(lab_addr4 six):"*" through64" ]] || fail "six1: $out"
out=$(probe six1 "[64:ff9b::$inet4.2]:3478" "[64:ff9b::$inet4.3]:3479") || fail "six1: STUN over NAT64: $out"
[ "$(mapped "$out" | cut -d: -f1 | sort -u)" = "$(lab_addr4 six)" ] || fail "six1: STUN over NAT64: $out"

# Unsolicited inbound is dropped, IPv4 and IPv6, while the answers to what
# the home host sent come in: easy1 sends to pub's echo from port 40001,
# and pub sends from another port to easy1's mapping and address.
: >"$tmp/easy1-listen"
spawn easy1 "$lab_py" "$here/udp_peer.py" listen --port 40001 --seconds 2 \
  --hello "$(lab_addr4 pub):5000" --hello "[$(lab_addr6 pub)]:5000" >"$tmp/easy1-listen"
listener=$!
answered() { [ "$(grep -c ' hello$' "$tmp/easy1-listen")" -ge 2 ]; }
lab_wait "easy1 gets pub's answers" "$tmp/easy1-listen" answered
peer pub send --port 5001 "$(lab_addr4 easy):40001" unsolicited
peer pub send --port 5001 "[$(lab_addr6 easy1)]:40001" unsolicited
wait "$listener"
cat "$tmp/easy1-listen"
grep -q "^$(lab_addr4 pub):5000 $(lab_addr4 easy):40001 hello" "$tmp/easy1-listen" || fail "easy1: no IPv4 answer"
! grep -q unsolicited "$tmp/easy1-listen" || fail "easy1 received unsolicited traffic"

# A port held in a namespace is taken there, for IPv4 and IPv6, even for a
# socket that asks for address reuse.
lab_hold_udp easy1 47782
ex easy1 "$lab_py" - <<'PY' || fail "easy1: port 47782 is not taken"
import errno, socket, sys
for family, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((addr, 47782))
        sys.exit(f"bound {addr} port 47782")
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
PY

# The LAN interface removed: no address, no route, no answer.
lab_unplug easy1
ex easy1 ip link show eth0 >/dev/null 2>&1 && fail "easy1 still has eth0"
probe easy1 --timeout 0.5 "$inet4.2:3478" >/dev/null 2>&1 && fail "easy1 reached a STUN server unplugged"

# The cleanup stops every process in the lab's namespaces, the daemons and
# ones this shell knows nothing of (a child, and an orphan of PID 1's).
spawn pub sleep 300
strays=("$!" "$(ex hard1 bash -c 'sleep 300 >/dev/null 2>&1 & echo $!')" "${daemons[@]}")
t0=$(now)
lab_cleanup
echo "down: $(took "$t0")"
for pid in "${strays[@]}"; do ! lab_running "$pid" || fail "process $pid outlived the lab"; done
left=$(ip netns list | grep "^$p" || true)
[ -z "$left" ] || fail "namespaces left: $left"
for d in /etc/netns/"$p"*; do [ ! -e "$d" ] || fail "$d left"; done
echo "PASS"
