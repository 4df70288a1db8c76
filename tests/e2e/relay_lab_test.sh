#!/usr/bin/env bash
# Three qlm computers of one account on the lab's own internet (netlab.sh):
# Anna and Tom each behind a hard home router (IPv4 only), Rhea on a public host, and
# the account and mesh service on another public host. Each links directly
# to Rhea (punching through the mesh service), but two hard routers leave
# Anna and Tom no direct path to each other: they link through Rhea and
# show "Connected through Rhea", and the folder stays in sync through them:
# a new file, an edit, a deletion (into Tom's trash) and a 200 MB file.
# When Rhea stops, the relayed link ends on both and they wait. Once Rhea is
# back and they are relayed again, Anna's router turns easy: the next direct
# try (every 5 s here, --direct-retry) punches through by the birthday
# method and the direct link replaces the relayed one on both.
#
#   relay_lab_test.sh BUILD_DIR
set -euo pipefail
qlm="$1/cli/qlm"
service="$1/service/quillmoor-service"

. "$(dirname "$0")/netlab.sh"
lab_init "qry$$" # a prefix of our own, so parallel runs never meet
lab_need nft turnserver conntrack "$lab_py"

names=([1]=Anna [2]=Rhea [3]=Tom)
nodes_of=([1]=ha1 [2]=pub [3]=hb1)
fail() {
  set +e
  echo "FAIL: $*"
  for n in 1 2 3; do
    [ -f "$tmp/n$n/qlmplus.log" ] && { echo "--- ${names[$n]}: log (last 60 lines)"; tail -n 60 "$tmp/n$n/qlmplus.log"; }
    [ -s "$tmp/n$n.out" ] && { echo "--- ${names[$n]}: output"; grep -v '^20[0-9][0-9]/' "$tmp/n$n.out" | tail -n 20; }
  done
  [ -f "$tmp/svc.err" ] && { echo "--- service"; tail -n 20 "$tmp/svc.err"; }
  exit 1
}
eventually() { # CONDITION...: polled for up to 120 s
  local end=$((SECONDS + 120))
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.2; done
  return 1
}

lab_internet
lab_stun s1 2 3
lab_public svc 31
lab_public pub 30
lab_home ha hard 10
lab_home hb hard 20
# IPv4-only homes: the lab routes IPv6 between homes (through stateful
# firewalls that punching opens), which would give Anna and Tom a direct
# path.
for h in ha1 hb1; do ip netns exec "$p$h" sysctl -qw net.ipv6.conf.all.disable_ipv6=1; done

ip netns exec "${p}svc" "$service" --listen "$inet4.31:0" --plain-http --data "$tmp/svc" \
  >"$tmp/svc.out" 2>"$tmp/svc.err" &
pids+=($!)
eventually grep -q "^listening on " "$tmp/svc.out" || fail "service did not start: $(cat "$tmp/svc.err")"
url=$(sed -n 's/^listening on //p' "$tmp/svc.out" | head -1)
export QLM_ACCOUNT="$url" QLM_PLAIN_SERVICE=1
stun="$inet4.2:3478,$inet4.3:3478"

folder=0123456789abcdef
declare -A ids
for n in 1 2 3; do
  mkdir -p "$tmp/n$n/Docs"
  "$qlm" --data "$tmp/n$n" identity >/dev/null
  cat >"$tmp/n$n/config.json" <<JSON
{"name": "${names[$n]}", "folders": [{"id": "$folder", "label": "Docs", "path": "$tmp/n$n/Docs"}]}
JSON
  chmod 600 "$tmp/n$n/config.json"
  ids[$n]=$("$qlm" --data "$tmp/n$n" identity | "$lab_py" -c 'import json,sys; print(json.load(sys.stdin)["device_id"])')
done

start() { # N
  ip netns exec "${p}${nodes_of[$1]}" "$qlm" --data "$tmp/n$1" --service "$url" run --stun "$stun" --no-port-map \
    --direct-retry 5 \
    >"$tmp/n$1.out" 2>&1 &
  pids+=($!)
  qpid[$1]=$!
  eventually grep -qs running "$tmp/n$1/qlmplus.log" || fail "${names[$1]} did not start: $(cat "$tmp/n$1.out")"
}
declare -A qpid
code_for() { # ADDRESS
  local f
  f=$(grep -l "To: <$1>" "$tmp/svc/outbox"/*.eml | sort -t- -k1,1n -k2,2 | tail -1)
  sed -n 's/.*sign-in code is \([0-9]\{6\}\).*/\1/p' "$f" | head -1
}
sign_in() { # N
  "$qlm" --data "$tmp/n$1" email-code ann@example.com >/dev/null || fail "email-code on ${names[$1]}"
  "$qlm" --data "$tmp/n$1" sign-in ann@example.com --code "$(code_for ann@example.com)" >/dev/null ||
    fail "sign-in on ${names[$1]}"
}
snap() { "$qlm" --data "$tmp/n$1" snapshot 2>/dev/null; }
# The state (and text) N shows for computer M.
field() { # N M KEY
  snap "$1" | "$lab_py" -c '
import json, sys
for d in json.load(sys.stdin)["devices"]:
    if d["id"] == sys.argv[1]:
        print(d.get(sys.argv[2], ""))' "${ids[$2]}" "$3"
}
is_state() { [ "$(field "$1" "$2" state)" = "$3" ]; } # N M STATE
not_state() { [ "$(field "$1" "$2" state)" != "$3" ]; }
direct_to() { local s; s=$(field "$1" "$2" state); [ "$s" = direct ] || [ "$s" = lan ]; }
same_file() { [ -f "$tmp/n3/Docs/$1" ] && cmp -s "$tmp/n1/Docs/$1" "$tmp/n3/Docs/$1"; }
gone_from() { [ ! -e "$tmp/n$1/Docs/$2" ]; } # N NAME
in_trash() {                                # N STEM: a copy named "STEM (time)..." in N's trash
  find "$tmp/n$1/trash/$folder" -name "$2 (*" 2>/dev/null | grep -q .
}
relayed_both() { is_state 1 3 relay && is_state 3 1 relay; }

for n in 1 2 3; do start $n; done
for n in 1 2 3; do sign_in $n; done

# Anna and Tom reach Rhea directly; each other only through her.
eventually direct_to 1 2 || fail "Anna shows Rhea as '$(field 1 2 state)'"
eventually direct_to 3 2 || fail "Tom shows Rhea as '$(field 3 2 state)'"
eventually is_state 1 3 relay || fail "Anna shows Tom as '$(field 1 3 state)'"
eventually is_state 3 1 relay || fail "Tom shows Anna as '$(field 3 1 state)'"
[ "$(field 1 3 text)" = "Connected through Rhea" ] || fail "Anna's text for Tom: '$(field 1 3 text)'"
[ "$(field 1 3 via)" = "Rhea" ] || fail "Anna's via for Tom: '$(field 1 3 via)'"
grep -q "relaying between" "$tmp/n2/qlmplus.log" || fail "Rhea did not log the pair"

# A file made on Anna arrives on Tom through Rhea; an edit on Tom comes
# back; a deletion on Anna takes it from Tom into Tom's trash (keep.txt
# stays, so the folder is not emptied: an emptied folder records no
# deletions).
echo keep >"$tmp/n1/Docs/keep.txt"
head -c 300000 /dev/urandom >"$tmp/n1/Docs/through-rhea.bin"
eventually same_file through-rhea.bin || fail "through-rhea.bin did not arrive on Tom"
eventually same_file keep.txt || fail "keep.txt did not arrive on Tom"
head -c 1000 /dev/urandom >>"$tmp/n3/Docs/through-rhea.bin"
eventually same_file through-rhea.bin || fail "Tom's edit of through-rhea.bin did not reach Anna"
rm "$tmp/n1/Docs/through-rhea.bin"
eventually gone_from 3 through-rhea.bin || fail "the deletion did not reach Tom"
in_trash 3 through-rhea || fail "Tom's copy of through-rhea.bin is not in his trash"
# 200 MB from Tom to Anna, all through Rhea.
head -c 200000000 /dev/urandom >"$tmp/n3/Docs/big.bin"
eventually same_file big.bin || fail "big.bin did not arrive on Anna"
relayed_both || fail "the pair is no longer relayed after the transfers"

# Rhea stops: the relayed link ends on both, and each waits for the other.
kill -TERM "${qpid[2]}"
wait "${qpid[2]}" || fail "Rhea did not stop cleanly"
eventually not_state 1 3 relay || fail "Anna still shows Tom as relayed"
eventually not_state 3 1 relay || fail "Tom still shows Anna as relayed"
eventually is_state 1 3 waiting || fail "Anna shows Tom as '$(field 1 3 state)', not waiting"
eventually is_state 3 1 waiting || fail "Tom shows Anna as '$(field 3 1 state)', not waiting"

# Rhea back: relayed again. Then Anna's router keeps ports (easy): the
# direct retry finds a path and the relayed link gives way on both ends.
start 2
eventually relayed_both || fail "not relayed again after Rhea came back: Anna shows Tom as '$(field 1 3 state)'"
lab_renat ha easy
end=$((SECONDS + 240))
until is_state 1 3 direct && is_state 3 1 direct; do
  [ $SECONDS -lt $end ] || fail "no direct link after Anna's router turned easy: '$(field 1 3 state)' / '$(field 3 1 state)'"
  sleep 0.5
done
[ "$(field 1 3 text)" = "Connected directly" ] || fail "Anna's text for Tom: '$(field 1 3 text)'"
echo "note $(date +%s.%N) direct" >>"$tmp/n1/Docs/after.txt"
eventually same_file after.txt || fail "after.txt did not arrive on Tom over the direct link"

for n in 1 2 3; do
  if grep -q "ERROR: AddressSanitizer\|runtime error:" "$tmp/n$n.out"; then fail "${names[$n]}: sanitizer report"; fi
done
echo "relay lab: all checks passed"
