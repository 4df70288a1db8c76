#!/usr/bin/env bash
# Two `qlm` computers on the lab's own internet (netlab.sh, qlm_net.sh),
# public hosts signed in to one account that take TCP links only from the
# LAN, and later share a LAN segment too. They link directly over QUIC; then, sharing the LAN, over the LAN;
# when one is taken off the LAN, the other dials the address of their last
# QUIC link again and the folder keeps syncing over that link, with no
# hole-punching session.
#
# The link moves to the LAN by a restart: the computer with the greater
# device ID (G) stops, the other (S) keeps the address of the QUIC link
# that just ended, and while G starts again UDP to and from S's port is
# dropped, so the new link can only be the LAN's. G, fresh from its
# restart, knows no QUIC address and would punch only after leaving S its
# head start; S alone holds the address to dial again.
#
#   lan_removed_relink_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/qlm_net.sh"

qnet_init "$1" "qlr$$"
lab_need nft
stun=""
qnet_service 40
lab_public -4 one 31
lab_public -4 two 32
# Like a computer behind a home firewall, each takes links over TCP (port
# 47781) only from the LAN: over the internet the link is QUIC's, never a
# TCP dial to the other's public address.
for n in one two; do
  ip netns exec "${p}$n" nft -f - <<'NFT'
table inet lanonly {
  chain in { type filter hook input priority filter; iifname "eth0" tcp dport 47781 drop; }
}
NFT
done
qnet_computer One one
qnet_computer Two two
qnet_sign_in_pairs relink "One Two"
if [[ ${ids[One]} < ${ids[Two]} ]]; then
  S=One G=Two
else
  S=Two G=One
fi
node() { echo "${qnode[$1]}"; }
qnet_start One
qnet_start Two

# 1. Over the internet only: a direct QUIC link.
await "$S links directly with $G" direct_quic "$S" "$G"
await "$G links directly with $S" direct_quic "$G" "$S"
quic_path=$(dev "$S" "$G" path)
[ "$quic_path" = "direct quic $(lab_addr4 "$(node "$G")"):47782" ] || fail "$S: path to $G is \"$quic_path\""
echo "$S - $G: $quic_path"

# 2. Both on one LAN as well; G restarts while S's UDP port is closed.
lab_plug one lan 10.78.1.31
lab_plug two lan 10.78.1.32
qnet_stop "$G"
ip netns exec "${p}$(node "$S")" nft -f - <<'NFT'
table inet quiet {
  chain in { type filter hook input priority filter; udp dport 47782 drop; }
  chain out { type filter hook output priority filter; udp sport 47782 drop; }
}
NFT
qnet_start "$G"
lan_linked() { [ "$(dev "$1" "$2" state)" = lan ] && [[ "$(dev "$1" "$2" path)" == "lan tcp 10.78.1."* ]]; }
await "$S links with $G over the LAN" lan_linked "$S" "$G"
await "$G links with $S over the LAN" lan_linked "$G" "$S"
ip netns exec "${p}$(node "$S")" nft delete table inet quiet
echo "$S - $G: $(dev "$S" "$G" path)"

# 3. G leaves the LAN. Once the LAN link is found dead, S dials G's last
# QUIC address: the same path as in step 1, and no session was signalled.
signals_before=$(grep -c "debug: signal " "$tmp/$S/qlmplus.log" || true)
lab_unplug "$(node "$G")" lan0
unplugged=$SECONDS
await -t 120 "$S links with $G again over QUIC" direct_quic "$S" "$G"
await "$G links with $S again over QUIC" direct_quic "$G" "$S"
again=$(dev "$S" "$G" path)
[ "$again" = "$quic_path" ] || fail "$S: the new path to $G is \"$again\", not the last QUIC address \"$quic_path\""
signals_after=$(grep -c "debug: signal " "$tmp/$S/qlmplus.log" || true)
[ "$signals_after" = "$signals_before" ] ||
  fail "$S: a hole-punching session ran for the new link: $(grep "debug: signal " "$tmp/$S/qlmplus.log" | tail -n 4)"
echo "$S - $G: $again, $((SECONDS - unplugged)) s after the unplug"

# The folder keeps syncing both ways.
put "$S" from-s.txt "made on $S"
put "$G" from-g.txt "made on $G"
await "a file of $S reaches $G" file_arrived "$G" from-s.txt "made on $S"
await "a file of $G reaches $S" file_arrived "$S" from-g.txt "made on $G"

qnet_finish
echo "PASS: after the LAN went away the link came back through the last QUIC address"
