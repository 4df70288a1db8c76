#!/usr/bin/env bash
# How fast and how often two `qlm` computers on different networks get a
# direct link by hole punching, on the lab's own internet
# (tests/e2e/netlab.sh) with a local quillmoor-service
# (tests/e2e/qlm_net.sh). Not part of `make test`; needs root (network
# namespaces) and the lab's packages (scripts/setup.sh).
#
#   bench/punch_trials.sh BUILD_DIR [TRIALS] [PAIRING...]
#
# Pairings (all by default): easy (two easy NATs, IPv4 only), open (a
# public host, without a TCP listener, and an easy NAT), bday (an easy and
# a hard NAT: the birthday method), v6 (two hard NATs whose homes have
# IPv6: through both stateful firewalls). TRIALS defaults to 20.
#
# One trial: both computers of the pair start at the same moment, on a UDP
# port no earlier trial used (so no router keeps a mapping from before),
# and stop once both hold a direct link or after LIMIT seconds (default
# 60; PUNCH_LIMIT). Per pairing it prints the success rate, and the
# median and 90th percentile of two spans of the successful trials: from
# the start of both processes to the later of their "linked to" lines
# (total), and from the first offer to that line (punch).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/e2e/qlm_net.sh"

build="${1:?usage: punch_trials.sh BUILD_DIR [TRIALS] [PAIRING...]}"
trials="${2:-20}"
shift $(($# >= 2 ? 2 : 1))
wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=(easy open bday v6)
limit="${PUNCH_LIMIT:-60}"

qnet_init "$build" "qpt$$"
lab_need nft turnserver
lab_stun s1 2 3
lab_stun s2 4 5
stun="$inet4.2:3478,$inet4.4:3478"
qnet_service 40

declare -A pair_of
for w in "${wanted[@]}"; do
  case "$w" in
    easy)
      lab_home -4 ea easy 10
      lab_home -4 eb easy 11
      qnet_computer EasyA ea1
      qnet_computer EasyB eb1
      pair_of[easy]="EasyA EasyB"
      ;;
    open)
      lab_public -4 pub 30
      lab_home -4 ec easy 12
      qnet_computer Pub pub
      qnet_computer EasyC ec1
      pair_of[open]="Pub EasyC"
      ;;
    bday)
      lab_home -4 ed easy 13
      lab_home -4 hd hard 14
      qnet_computer EasyD ed1
      qnet_computer HardD hd1
      pair_of[bday]="EasyD HardD"
      ;;
    v6)
      lab_home va hard 17
      lab_home vb hard 18
      qnet_computer SixA va1
      qnet_computer SixB vb1
      pair_of[v6]="SixA SixB"
      ;;
    *) lab_die "unknown pairing $w (easy, open, bday, v6)" ;;
  esac
done
names=()
for w in "${wanted[@]}"; do names+=("${pair_of[$w]}"); done
qnet_sign_in_pairs bench "${names[@]}"

# first_time NAME PATTERN: the time of NAME's first log line matching
# PATTERN after line FROM[NAME], in seconds since the epoch ("" if none).
declare -A from
first_time() {
  tail -n +"$((${from[$1]} + 1))" "$tmp/$1/qlmplus.log" 2>/dev/null | grep -E -m1 -- "$2" | {
    read -r d t _ || exit 0
    date -d "${d//\//-} $t" +%s.%N
  } || true
}
direct_line() { first_time "$1" "linked to $2 \\(direct "; }

port=47900
for w in "${wanted[@]}"; do
  read -r a b <<<"${pair_of[$w]}"
  extra=()
  [ "$a" != Pub ] || extra=(--lan-port -1)
  results=()
  for ((k = 1; k <= trials; k++)); do
    port=$((port + 1))
    for n in "$a" "$b"; do from[$n]=$(wc -l <"$tmp/$n/qlmplus.log" 2>/dev/null || echo 0); done
    t0=$(date +%s.%N)
    qnet_start "$a" --udp-port "$port" "${extra[@]}"
    qnet_start "$b" --udp-port "$port"
    ok=
    until=$((SECONDS + limit))
    while [ "$SECONDS" -lt "$until" ]; do
      la=$(direct_line "$a" "$b")
      lb=$(direct_line "$b" "$a")
      if [ -n "$la" ] && [ -n "$lb" ]; then
        ok=1
        break
      fi
      sleep 0.2
    done
    offer=$( (
      first_time "$a" "debug: signal offer (->|<-) $b "
      first_time "$b" "debug: signal offer (->|<-) $a "
    ) | sort -n | head -1)
    qnet_stop "$a"
    qnet_stop "$b"
    if [ -n "$ok" ]; then
      results+=("$("$lab_py" -c 'import sys; t0, la, lb, o = sys.argv[1:]; e = max(float(la), float(lb))
print(f"{e - float(t0):.2f} {e - float(o or e):.2f}")' "$t0" "$la" "$lb" "$offer")")
      echo "$w trial $k: linked ${results[-1]}"
    else
      results+=("fail")
      echo "$w trial $k: no direct link within $limit s"
    fi
  done
  printf '%s\n' "${results[@]}" | "$lab_py" -c '
import statistics, sys
name, trials = sys.argv[1], int(sys.argv[2])
ok = [tuple(map(float, l.split())) for l in sys.stdin if l.strip() != "fail"]
def q(xs, p):  # the median, or the nearest-rank percentile p
    if not xs:
        return float("nan")
    if p == 0.5:
        return statistics.median(xs)
    return sorted(xs)[max(0, -(-int(p * 100) * len(xs) // 100) - 1)]
tot, pun = [o[0] for o in ok], [o[1] for o in ok]
print(f"punch_trials {name}: {len(ok)}/{trials} linked; total median {q(tot, 0.5):.2f} s p90 {q(tot, 0.9):.2f} s;"
      f" punch median {q(pun, 0.5):.2f} s p90 {q(pun, 0.9):.2f} s")' "$w" "$trials"
done
qnet_finish
