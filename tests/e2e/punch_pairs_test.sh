#!/usr/bin/env bash
# Hole punching between real `qlm` computers on the lab's own internet
# (netlab.sh), each pair signed in to an account of its own on a local
# quillmoor-service (qlm_net.sh). All pairs start at once, both computers
# of a pair at the same moment:
#
#   EasyA - EasyB   two easy NATs (IPv4 only): one direct QUIC link, the
#                   same on both ends and kept, and the folder syncs
#   Pub - EasyC     a public host and an easy NAT (IPv4 only; Pub has no
#                   TCP listener, so the link is the UDP path's)
#   SixA - SixB     two hard NATs whose homes have IPv6: IPv4 cannot get
#                   through, IPv6 does through both stateful firewalls
#   EasyD - HardD   an easy and a hard NAT: the birthday method
#   HardA - HardB   two hard NATs (IPv4 only): no direct path; the device
#                   waits with the punching error as its detail, attempts
#                   back off 10 s then 20 s, threads and descriptors of the
#                   process stay level
#
# The homes are different networks, so LAN discovery cannot link any pair.
# STUN goes only to the lab's two servers.
#
# The birthday pair must link once a session tries the birthday method
# (its log says so) or when PUNCH_BIRTHDAY=1; a "no direct path" without
# the method ever tried is reported as XFAIL (a build without the step)
# and the other pairs decide the result.
#
#   punch_pairs_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/qlm_net.sh"

qnet_init "$1" "qpp$$"
lab_need nft turnserver
lab_stun s1 2 3
lab_stun s2 4 5
stun="$inet4.2:3478,$inet4.4:3478"
qnet_service 40
lab_public -4 pub 30
lab_home -4 ea easy 10
lab_home -4 eb easy 11
lab_home -4 ec easy 12
lab_home -4 ed easy 13
lab_home -4 hd hard 14
lab_home -4 ha hard 15
lab_home -4 hb hard 16
lab_home va hard 17
lab_home vb hard 18

pairs=("EasyA ea1 EasyB eb1" "Pub pub EasyC ec1" "SixA va1 SixB vb1" "EasyD ed1 HardD hd1" "HardA ha1 HardB hb1")
names=()
for pr in "${pairs[@]}"; do
  read -r a an b bn <<<"$pr"
  qnet_computer "$a" "$an"
  qnet_computer "$b" "$bn"
  names+=("$a $b")
done
qnet_sign_in_pairs pair "${names[@]}"

for pr in "${pairs[@]}"; do
  read -r a _ b _ <<<"$pr"
  extra=()
  [ "$a" != Pub ] || extra=(--lan-port -1)
  qnet_start "$a" "${extra[@]}"
  qnet_start "$b"
done
started=$SECONDS

# Of the pair that cannot punch, the side with the smaller device ID runs
# the sessions (the other leaves it the initiative).
if [[ ${ids[HardA]} < ${ids[HardB]} ]]; then
  hi=HardA hp=HardB
else
  hi=HardB hp=HardA
fi

# --- the pairs that link ----------------------------------------------------

for pr in "EasyA EasyB" "Pub EasyC" "SixA SixB"; do
  read -r a b <<<"$pr"
  await "$a links directly over QUIC with $b" direct_quic "$a" "$b"
  await "$b links directly over QUIC with $a" direct_quic "$b" "$a"
done
echo "linked: EasyA-EasyB, Pub-EasyC, SixA-SixB after $((SECONDS - started)) s"

# Each end's path names the other end's public address: the router's for
# a NAT, the host's own IPv6 address through a firewall.
for c in "EasyA EasyB $(lab_addr4 eb)" "EasyB EasyA $(lab_addr4 ea)" "Pub EasyC $(lab_addr4 ec)" \
  "EasyC Pub $(lab_addr4 pub)" "SixA SixB [$(lab_addr6 vb1)]" "SixB SixA [$(lab_addr6 va1)]"; do
  read -r a b want <<<"$c"
  got=$(dev "$a" "$b" path)
  [[ $got == "direct quic $want:"* ]] || fail "$a: path to $b is \"$got\", wanted direct quic to $want"
done

# The folder syncs both ways over each link.
for pr in "EasyA EasyB" "Pub EasyC" "SixA SixB"; do
  read -r a b <<<"$pr"
  put "$a" "from-$a.txt" "made on $a"
  put "$b" "from-$b.txt" "made on $b"
done
for pr in "EasyA EasyB" "Pub EasyC" "SixA SixB"; do
  read -r a b <<<"$pr"
  await "from-$a.txt reaches $b" file_arrived "$b" "from-$a.txt" "made on $a"
  await "from-$b.txt reaches $a" file_arrived "$a" "from-$b.txt" "made on $b"
done
echo "synced both ways over the three links"
easy_path_a=$(dev EasyA EasyB path)
easy_path_b=$(dev EasyB EasyA path)

# --- two hard NATs -----------------------------------------------------------

# The attempts end with "no direct path to HardX" lines; each next attempt
# starts with an offer. Three attempts: the first two back-offs are 10 s
# and 20 s (an attempt starts on the manager's next walk, at most 3 s after
# the back-off, plus the time to gather candidates).
nodirect="no direct path to $hp: "
count_nodirect() { [ "$(grep -c -- "$nodirect" "$tmp/$hi/qlmplus.log" || true)" -ge "$1" ]; }
samples=()
for n in 1 2 3; do
  await -t 150 "attempt $n of $hi to $hp ends" count_nodirect "$n"
  sleep 2 # the session's threads end with it; a TCP dial takes 3 s at most
  samples+=("$(procs_in "$hi")")
  if [ "$n" = 1 ]; then
    [ "$(dev "$hi" "$hp" state)" = waiting ] || fail "$hi shows $hp as \"$(dev "$hi" "$hp" state)\", not waiting"
    detail=$(dev "$hi" "$hp" detail)
    [ "$detail" = "no direct path" ] || fail "$hi: the detail for $hp is \"$detail\""
  fi
done
mapfile -t ends < <(log_times "$hi" "$nodirect")
mapfile -t offers < <(log_times "$hi" "debug: signal offer -> $hp ")
[ ${#offers[@]} -ge 3 ] || fail "$hi: ${#offers[@]} offers to $hp for 3 attempts"
# offers[k] is attempt k+1's; the gap after attempt n is offers[n] - ends[n-1].
"$lab_py" - "${ends[0]}" "${offers[1]}" "${ends[1]}" "${offers[2]}" <<'PY' || fail "the attempts did not back off 10 s then 20 s"
import sys
e1, o2, e2, o3 = map(float, sys.argv[1:])
g1, g2 = o2 - e1, o3 - e2
print(f"back-off after attempt 1: {g1:.1f} s, after attempt 2: {g2:.1f} s")
sys.exit(0 if 10 <= g1 < 16 and 20 <= g2 < 26 else 1)
PY
# From the second attempt on: the first may leave things made once and kept
# (a lookup thread, a socket for later sessions); a leak grows with every
# attempt.
read -r t2 f2 <<<"${samples[1]}"
read -r t3 f3 <<<"${samples[2]}"
echo "$hi after attempts 1, 2, 3 (threads fds): ${samples[*]}"
[ "$t3" -le $((t2 + 1)) ] && [ "$f3" -le $((f2 + 1)) ] ||
  fail "$hi: threads and descriptors grew over the attempts: ${samples[*]}"
[ "$(dev "$hp" "$hi" state)" = waiting ] || fail "$hp shows $hi as \"$(dev "$hp" "$hi" state)\", not waiting"

# --- the pair that started at once kept one link ------------------------------

# Both ends hold the same link (the same addresses, in turn) as a minute
# ago, and neither lost a link to the other meanwhile: had each end kept a
# link of its own, the one the other end dropped would have closed.
for c in "EasyA EasyB $easy_path_a" "EasyB EasyA $easy_path_b"; do
  read -r a b want <<<"$c"
  got=$(dev "$a" "$b" path)
  [ "$got" = "$want" ] || fail "$a: the path to $b changed from \"$want\" to \"$got\""
  if grep -q "link to $b closed" "$tmp/$a/qlmplus.log"; then fail "$a: a link to $b closed"; fi
done
echo "EasyA-EasyB: one link, kept by both ends"

# --- easy and hard: the birthday method ----------------------------------------

bday_result() {
  if direct_quic EasyD HardD && direct_quic HardD EasyD; then
    echo linked
  elif grep -q "no direct path to" "$tmp/EasyD/qlmplus.log" "$tmp/HardD/qlmplus.log" 2>/dev/null; then
    echo "no direct path"
  fi
}
bday_done() { [ -n "$(bday_result)" ]; }
await -t 120 "the birthday pair links or gives up" bday_done
bday=$(bday_result)
tried=$(grep -h "trying the birthday method" "$tmp/EasyD/qlmplus.log" "$tmp/HardD/qlmplus.log" || true)
if [ "$bday" = linked ]; then
  echo "EasyD-HardD: linked ($(dev EasyD HardD path)); ${tried:-the birthday method was not needed}"
elif [ -n "$tried" ] || [ "${PUNCH_BIRTHDAY:-0}" = 1 ]; then
  fail "EasyD-HardD: $bday${tried:+ after: $tried}"
else
  echo "XFAIL: EasyD-HardD (easy and hard NAT): $bday; PUNCH_BIRTHDAY=1 makes this a failure"
fi

qnet_finish
echo "PASS: hole punching between easy, open, hard and IPv6 computers"
