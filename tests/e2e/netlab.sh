# Sourced by the end-to-end tests: network namespaces that the test makes
# itself and removes at exit, even on failure. Segments are bridges in a
# namespace of their own ("switch"); each computer is a namespace with
# loopback and veths on those bridges, and no route to the host.
#
# One LAN segment:
#   lab_init PREFIX     skips the test (exit 77) without root and iproute2;
#                       sets p (the name prefix), sw, tmp (a temporary
#                       folder), nodes and pids, and the cleanup at exit
#   lab_node NAME ADDR  the namespace "${p}NAME" with ADDR/24 on eth0
#   pids+=($!)          after starting a process in the background: it is
#                       stopped (SIGTERM, then waited for) at cleanup
#
# An internet of the lab's own: one segment 198.18.0.0/24 and
# 2001:db8:64::/64 (neither private, carrier-grade NAT nor unique local
# space, so mapped addresses count as public and IPv6 paths across it are
# not taken for LAN paths). A host there is given by its number N:
# 198.18.0.N and 2001:db8:64::N. Home N is 10.77.N.0/24 and
# 2001:db8:N::/64, its router .1 / ::1,
# its hosts .11, .12, ... (N is 1 to 254, never 64). Names are short: they
# name interfaces too. Nothing here has a route off these segments.
#   lab_need CMD...         skips the test (exit 77) when a command is missing
#   lab_internet            the internet segment (before any of the below)
#   lab_stun NAME N M       "${p}NAME": a STUN server (coturn, STUN only) on
#                           hosts N and M, UDP and TCP 3478 and 3479 on each
#                           of the four addresses
#   lab_public [-4] NAME N  "${p}NAME": a host on the internet, no NAT
#                           (-4: IPv4 only)
#   lab_home [-4] NAME easy|hard N
#                           router "${p}NAME" (interfaces wan, host N, and
#                           lan) and host "${p}NAME1". IPv4 is translated:
#                           easy keeps the port and maps one inside port to
#                           one outside port whatever the destination; hard
#                           picks a random port per destination. New inbound
#                           traffic from the WAN is dropped (on the router's
#                           input too, so an early inbound packet cannot take
#                           the port an outbound one will want). IPv6 is
#                           routed through a stateful firewall that drops
#                           unsolicited inbound traffic (-4: the home has
#                           no IPv6 at all).
#   lab_home_host NAME K    one more host "${p}NAMEK" (.1K) in home NAME
#   lab_renat NAME easy|hard
#                           home NAME's router translates the other way from
#                           now on; its tracked connections are forgotten, so
#                           every flow, old ones too, is mapped anew
#   lab_nat64 NAME N        router "${p}NAME" (host N, DNS64 + NAT64 with
#                           64:ff9b::/96, the translated IPv4 masqueraded)
#                           and host "${p}NAME1", IPv6 only (2001:db8:N::11),
#                           whose resolver is the DNS64 (through
#                           /etc/netns, so only for `ip netns exec`). It
#                           answers ipv4only.arpa (192.0.0.170 and .171)
#                           and NAME.lab.example for each internet host
#                           made before it
#   lab_plug NAME SEG ADDR  one more interface, lan0, on the node: ADDR/24
#                           on the LAN segment SEG (a bridge of its own,
#                           made on first use; up to 8 characters)
#   lab_unplug NAME [IF]    the node's LAN interface (eth0) removed
#   lab_hold_udp NAME PORT  a process in "${p}NAME" holds UDP PORT (IPv4 and
#                           IPv6, every address) until cleanup; its id is in
#                           $held_pid
#   lab_upnpd NAME [METHODS]
#                           miniupnpd (nftables back end) on home NAME's
#                           router (after lab_stun: it checks its outside
#                           address by STUN with the first STUN server):
#                           forwards ports to the home's IPv4 hosts on
#                           request, answering only METHODS (a comma list
#                           of pcp, nat-pmp, upnp; all by default; the
#                           others are dropped or switched off). The
#                           forwards are DNAT rules in the router's chain
#                           "inet filter prerouting_miniupnpd"; its log is
#                           $tmp/NAME-upnpd.log. Called again, it restarts
#                           with the new METHODS. The router's own traffic
#                           is not translated from now on (until lab_renat)
#   lab_upnpd_stop NAME     ends that miniupnpd
#   lab_addr4 / lab_addr6 NAME
#                           a node's first address on the internet (a
#                           router's WAN address) or in its home
#   $inet4.N, [$inet6:N]    host N's addresses; $lab_py the Python to use
#
# lab_cleanup, run at exit (or earlier, by the test): SIGTERM to pids and
# waits for them; SIGKILL to the lab's daemons; then SIGTERM, and SIGKILL
# 2 s later, to any process still in one of the lab's namespaces; deletes
# the namespaces (with their veths, bridges and tun devices), the
# /etc/netns folders and tmp.

lab_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The lab's Python helpers need only the standard library: the system's
# interpreter starts in a few milliseconds, where a version manager's shim
# found first on PATH can take most of a second.
lab_py=/usr/bin/python3
[ -x "$lab_py" ] || lab_py=python3
inet4=198.18.0
inet6=2001:db8:64:
home6=2001:db8 # home N: $home6:N::/64
declare -A lab_a4 lab_a6 home_n home_kind home_v6

lab_init() {
  if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
    echo "SKIP: needs root and iproute2 for network namespaces"
    exit 77
  fi
  p="$1"
  sw="${p}sw"
  tmp=$(mktemp -d)
  nodes=()
  pids=()
  daemons=()
  etc_dirs=()
  inet_nodes6=()
  inet_routes=()
  inet_names=()
  lab_stun4=
  trap lab_cleanup EXIT
  # A test stopped from outside (a time-out, ^C) still cleans up: without
  # these, bash would end without running the EXIT trap.
  trap 'exit 143' TERM INT HUP
  ip netns add "$sw"
  ip -n "$sw" link add br0 type bridge
  ip -n "$sw" link set br0 up
}

lab_cleanup() {
  local pid ns d
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # The lab's daemons have nothing to save: killed at once (coturn alone
  # would take 2 s to stop on SIGTERM).
  for pid in "${daemons[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  daemons=()
  lab_sweep
  for ns in "${nodes[@]}" "$sw"; do ip netns del "$ns" 2>/dev/null || true; done
  for d in "${etc_dirs[@]}"; do rm -rf "$d"; done
  nodes=()
  etc_dirs=()
  rm -rf "$tmp"
}

# lab_sweep: every process still in one of the lab's namespaces (started
# by something other than this shell) gets SIGTERM, and SIGKILL if it is
# still running 2 s later. A process counts as gone once it is a zombie:
# orphans are reaped by PID 1, and only every few seconds.
lab_sweep() {
  local pid sig left=()
  for pid in $(lab_ns_pids); do left+=("$pid"); done
  [ ${#left[@]} -gt 0 ] || return 0
  for sig in TERM KILL; do
    for pid in "${left[@]}"; do kill -s "$sig" "$pid" 2>/dev/null || true; done
    lab_all_gone 40 "${left[@]}" && break
  done
  for pid in "${left[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# lab_ns_pids: the processes in the lab's namespaces, one a line (what
# `ip netns pids` gives, in one pass over /proc for all of them).
lab_ns_pids() {
  local ns files=() inodes
  for ns in "${nodes[@]}" "$sw"; do
    [ ! -e "/run/netns/$ns" ] || files+=("/run/netns/$ns")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  inodes=$(stat -L -c %i "${files[@]}" | tr '\n' ' ')
  find /proc/[0-9]*/ns/net -maxdepth 0 -printf '%h %l\n' 2>/dev/null |
    awk -v want=" $inodes" '{
      n = $2; gsub(/[^0-9]/, "", n)
      if (index(want, " " n " ")) { split($1, d, "/"); print d[3] }
    }'
}

lab_running() {  # PID: alive and not a zombie (unlike kill -0)
  local st
  st=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "${st%% *}" != Z ]
}

lab_all_gone() {  # TRIES PID...: polls every 50 ms, TRIES times at most
  local i pid busy
  for ((i = 0; i < $1; i++)); do
    busy=
    for pid in "${@:2}"; do lab_running "$pid" && busy=1 && break; done
    [ -n "$busy" ] || return 0
    sleep 0.05
  done
  return 1
}

lab_node() {  # NAME ADDRESS
  local ns="${p}$1"
  nodes+=("$ns") # first: a signal may come between two commands
  ip netns add "$ns"
  ip -n "$ns" link add eth0 type veth peer name "port$1" netns "$sw"
  ip -n "$sw" link set "port$1" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$2/24" dev eth0
  ip -n "$ns" link set eth0 up
}

# --- the lab's internet ---------------------------------------------------

lab_need() {  # CMD...
  local c
  for c in "$@"; do
    if ! command -v "$c" >/dev/null; then
      echo "SKIP: needs $c (scripts/setup.sh installs it)"
      exit 77
    fi
  done
}

lab_die() {  # TEXT [LOG]: the lab could not be built
  echo "netlab: $1" >&2
  if [ -n "${2:-}" ] && [ -f "$2" ]; then tail -n 30 "$2" >&2; fi
  exit 1
}

# lab_wait DESC LOG CONDITION...: CONDITION holds within 15 s, else the lab
# fails (with the tail of LOG, if any).
lab_wait() {
  local desc="$1" log="$2" i
  shift 2
  for ((i = 0; i < 300; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  lab_die "not within 15 s: $desc" "$log"
}

lab_addr4() { echo "${lab_a4[$1]}"; }
lab_addr6() { echo "${lab_a6[$1]}"; }

lab_sysctl() {  # NS KEY=VALUE...
  ip netns exec "$1" sysctl -qw "${@:2}" >/dev/null
}

# lab_ns NAME: the namespace "${p}NAME" with loopback up. IPv6 addresses are
# usable at once: duplicate address detection would leave them tentative
# (bind fails) for about a second.
lab_ns() {
  local ns="${p}$1"
  [ ${#1} -le 10 ] || lab_die "name $1 is too long (it names interfaces)"
  nodes+=("$ns") # first: a signal may come between two commands
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  lab_sysctl "$ns" net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
}

lab_router_ns() {  # NAME: lab_ns, forwarding IPv4 and IPv6
  lab_ns "$1"
  lab_sysctl "${p}$1" net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
}

lab_wire() {  # NS IF BRIDGE PORT: veth IF in NS, its peer PORT on BRIDGE
  ip -n "$1" link add "$2" type veth peer name "$4" netns "$sw"
  ip -n "$sw" link set "$4" master "$3" up
  ip -n "$1" link set "$2" up
}

lab_host_number() {  # N: a valid host number, used once
  case "$1" in '' | *[!0-9]*) lab_die "not a host number: $1" ;; esac
  if [ "$1" -lt 1 ] || [ "$1" -gt 254 ]; then lab_die "host number out of 1-254: $1"; fi
  [ -z "${lab_taken[$1]:-}" ] || lab_die "host number $1 is used twice"
  lab_taken[$1]=1
}
declare -A lab_taken

lab_internet() {
  ip -n "$sw" link add inet type bridge
  ip -n "$sw" link set inet up
}

# lab_attach NAME IF V6 N...: NAME's interface IF on the internet with the
# addresses of hosts N... (IPv6 too when V6 is "6"), and a route to every
# home's IPv6 network.
lab_attach() {
  local name="$1" ifname="$2" v6="$3" ns="${p}$1" n r prefix via
  shift 3
  for n in "$@"; do lab_host_number "$n"; done
  lab_wire "$ns" "$ifname" inet "i$name"
  for n in "$@"; do
    ip -n "$ns" addr add "$inet4.$n/24" dev "$ifname"
    [ "$v6" != 6 ] || ip -n "$ns" addr add "$inet6:$n/64" dev "$ifname" nodad
  done
  lab_a4[$name]="$inet4.$1"
  if [ "$v6" = 6 ]; then
    lab_a6[$name]="$inet6:$1"
    inet_nodes6+=("$ns")
    for r in "${inet_routes[@]}"; do
      read -r prefix via <<<"$r"
      ip -n "$ns" -6 route add "$prefix" via "$via"
    done
    inet_names+=("$name $inet4.$1 $inet6:$1")
  else
    lab_sysctl "$ns" "net.ipv6.conf.$ifname.disable_ipv6=1"
    inet_names+=("$name $inet4.$1")
  fi
}

# lab_inet_route PREFIX VIA OWNER: every IPv6 host on the internet (but the
# router OWNER itself) reaches PREFIX through VIA, now and later.
lab_inet_route() {
  local ns
  for ns in "${inet_nodes6[@]}"; do
    [ "$ns" = "$3" ] || ip -n "$ns" -6 route add "$1" via "$2"
  done
  inet_routes+=("$1 $2")
}

lab_udp_bound() {  # NS ADDR:PORT...: each has a UDP socket bound
  local bound a
  bound=$(ss -N "$1" -Hlun 2>/dev/null | awk '{print $4}')
  for a in "${@:2}"; do grep -qxF -- "$a" <<<"$bound" || return 1; done
}

lab_stun() {  # NAME N M
  local name="$1" ns="${p}$1" log="$tmp/$1-stun.log" a ips=() want=()
  lab_need turnserver
  lab_ns "$name"
  lab_attach "$name" eth0 6 "$2" "$3"
  for a in "$inet4.$2" "$inet4.$3" "$inet6:$2" "$inet6:$3"; do
    ips+=(-L "$a")
    [[ $a == *:* ]] && a="[$a]"
    want+=("$a:3478" "$a:3479")
  done
  ip netns exec "$ns" turnserver -n --stun-only --no-cli --no-tls --no-dtls "${ips[@]}" \
    -p 3478 --alt-listening-port 3479 --userdb "$tmp/$name-turn.db" \
    --log-file "$log" --simple-log --no-stdout-log --pidfile "$tmp/$name-stun.pid" \
    >>"$tmp/$name-stun.out" 2>&1 &
  daemons+=("$!")
  lab_wait "STUN server $name listens" "$log" lab_udp_bound "$ns" "${want[@]}"
  [ -n "$lab_stun4" ] || lab_stun4="$inet4.$2"
}

lab_public() {  # [-4] NAME N
  local v6=6
  if [ "$1" = -4 ]; then
    v6=4
    shift
  fi
  lab_ns "$1"
  lab_attach "$1" eth0 "$v6" "$2"
}

# lab_router_fw NS MASQUERADE: the router's firewall and IPv4 translation.
# Inbound on the WAN only what answers traffic from inside (and neighbour
# discovery). Dropping new inbound packets on input too keeps them from
# creating a conntrack entry for the router's own public address and port:
# such an entry, made by a peer's early punching packet, would force the
# translation of the matching outbound packet onto another port.
lab_router_fw() {
  ip netns exec "$1" nft -f - <<NFT
table inet filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname != "wan" accept
    ct state established,related accept
    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept
    drop
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname != "wan" accept
  }
}
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" $2
  }
}
NFT
}

# lab_home_net NAME N KIND: router "${p}NAME" between the internet (host N)
# and its home bridge "hNAME".
lab_home_net() {
  local name="$1" n="$2" ns="${p}$1"
  [ "$n" != 64 ] || lab_die "home 64 would share the internet's IPv6 prefix"
  lab_router_ns "$name"
  lab_attach "$name" wan 6 "$n"
  ip -n "$sw" link add "h$name" type bridge
  ip -n "$sw" link set "h$name" up
  lab_wire "$ns" lan "h$name" "l$name"
  [ "$3" = nat64 ] || ip -n "$ns" addr add "10.77.$n.1/24" dev lan
  home_n[$name]="$n"
  home_kind[$name]="$3"
  home_v6[$name]="${4:-6}"
  [ "${4:-6}" = 6 ] || return 0
  ip -n "$ns" addr add "$home6:$n::1/64" dev lan nodad
  lab_inet_route "$home6:$n::/64" "$inet6:$n" "$ns"
}

lab_home() {  # [-4] NAME easy|hard N
  local masq v6=6
  if [ "$1" = -4 ]; then
    v6=4
    shift
  fi
  lab_need nft
  masq=$(lab_nat_rule "$2") || exit 1
  lab_home_net "$1" "$3" "$2" "$v6"
  lab_router_fw "${p}$1" "$masq"
  lab_home_host "$1" 1
}

lab_nat_rule() {  # easy|hard: the masquerade statement of that kind
  case "$1" in
    easy) echo masquerade ;;  # keeps the port when it is free
    hard) echo "masquerade fully-random" ;;
    *) lab_die "a home router is easy or hard, not $1" ;;
  esac
}

lab_renat() {  # NAME easy|hard
  local ns="${p}$1" masq
  lab_need conntrack
  masq=$(lab_nat_rule "$2") || exit 1
  ip netns exec "$ns" nft flush chain ip nat postrouting
  ip netns exec "$ns" nft add rule ip nat postrouting oifname wan $masq
  ip netns exec "$ns" conntrack -F 2>/dev/null || true
  home_kind[$1]="$2"
}

lab_home_host() {  # HOME K
  local home="$1" h="$1$2" n="${home_n[$1]}" ns="${p}$1$2" a=$((10 + $2))
  lab_ns "$h"
  lab_wire "$ns" eth0 "h$home" "port$h"
  if [ "${home_kind[$home]}" != nat64 ]; then
    ip -n "$ns" addr add "10.77.$n.$a/24" dev eth0
    ip -n "$ns" route add default via "10.77.$n.1"
    lab_a4[$h]="10.77.$n.$a"
  fi
  if [ "${home_v6[$home]}" != 6 ]; then
    lab_sysctl "$ns" net.ipv6.conf.eth0.disable_ipv6=1
    return 0
  fi
  ip -n "$ns" addr add "$home6:$n::$a/64" dev eth0 nodad
  ip -n "$ns" -6 route add default via "$home6:$n::1"
  lab_a6[$h]="$home6:$n::$a"
}

# lab_nat64 NAME N: the translator's IPv4 side uses the pool 192.168.255.0/24
# inside the router, masqueraded to the router's public address, as an
# ISP's stateful NAT64 does. tayga refuses the well-known prefix for
# addresses it holds special (such as the lab's 198.18.0.0/24), so it
# translates with the prefix fd77:ff9b::/96, and the router first maps
# 64:ff9b::/96 onto it (answers are mapped back by conntrack). Two resolvers
# run there: the DNS64 one for the home, and below it one that holds the
# lab's names (DNS64 does not apply to a resolver's own local data).
lab_nat64() {  # NAME N
  local name="$1" n="$2" ns="${p}$1" conf="$tmp/$1" e a4 a6 hn
  lab_need nft tayga unbound
  lab_home_net "$name" "$n" nat64
  lab_router_fw "$ns" masquerade
  ip netns exec "$ns" nft -f - <<NFT
table ip6 nat {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    ip6 daddr 64:ff9b::/96 dnat ip6 prefix to fd77:ff9b::/96
  }
}
NFT

  mkdir -p "$conf-tayga"
  cat >"$conf-tayga.conf" <<CONF
tun-device nat64
ipv4-addr 192.168.255.1
prefix fd77:ff9b::/96
dynamic-pool 192.168.255.0/24
data-dir $conf-tayga
CONF
  ip netns exec "$ns" tayga -c "$conf-tayga.conf" --mktun >>"$conf-tayga.log" 2>&1 ||
    lab_die "tayga could not make its device" "$conf-tayga.log"
  ip -n "$ns" link set nat64 up
  ip -n "$ns" route add 192.168.255.0/24 dev nat64
  ip -n "$ns" -6 route add fd77:ff9b::/96 dev nat64
  ip netns exec "$ns" tayga -c "$conf-tayga.conf" --nodetach >>"$conf-tayga.log" 2>&1 &
  daemons+=("$!")

  {
    lab_unbound_server "$name-names" "interface: 127.0.0.1@5353" "access-control: 127.0.0.0/8 allow"
    echo '  local-zone: "ipv4only.arpa." static'
    echo '  local-data: "ipv4only.arpa. A 192.0.0.170"'
    echo '  local-data: "ipv4only.arpa. A 192.0.0.171"'
    echo '  local-zone: "lab.example." static'
    for e in "${inet_names[@]}"; do
      read -r hn a4 a6 <<<"$e"
      echo "  local-data: \"$hn.lab.example. A $a4\""
      [ -z "$a6" ] || echo "  local-data: \"$hn.lab.example. AAAA $a6\""
    done
  } >"$conf-names.conf"
  {
    lab_unbound_server "$name-dns64" "interface: $home6:$n::1@53" "access-control: ::/0 allow"
    echo '  module-config: "dns64 iterator"'
    echo '  dns64-prefix: 64:ff9b::/96'
    echo '  do-not-query-localhost: no'
    echo 'forward-zone:'
    echo '  name: "."'
    echo '  forward-addr: 127.0.0.1@5353'
  } >"$conf-dns64.conf"
  for e in names dns64; do
    ip netns exec "$ns" unbound -d -c "$conf-$e.conf" >>"$conf-$e.log" 2>&1 &
    daemons+=("$!")
  done
  lab_wait "resolvers of $name listen" "$conf-dns64.log" \
    lab_udp_bound "$ns" 127.0.0.1:5353 "[$home6:$n::1]:53"

  lab_home_host "$name" 1
  etc_dirs+=("/etc/netns/${ns}1")
  mkdir -p "/etc/netns/${ns}1"
  echo "nameserver $home6:$n::1" >"/etc/netns/${ns}1/resolv.conf"
}

# lab_unbound_server TAG LINE...: the "server:" part of an unbound
# configuration for a resolver in the foreground, with no files of the host.
lab_unbound_server() {
  local l
  cat <<CONF
server:
  verbosity: 1
  num-threads: 1
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$tmp"
  pidfile: "$tmp/$1.pid"
  use-syslog: no
  logfile: ""
  qname-minimisation: no
CONF
  for l in "${@:2}"; do echo "  $l"; done
}

lab_plug() {  # NAME SEG ADDR
  local ns="${p}$1"
  [ ${#2} -le 8 ] || lab_die "segment name $2 is too long"
  if ! ip -n "$sw" link show "s$2" >/dev/null 2>&1; then
    ip -n "$sw" link add "s$2" type bridge
    ip -n "$sw" link set "s$2" up
  fi
  lab_wire "$ns" lan0 "s$2" "p$1"
  ip -n "$ns" addr add "$3/24" dev lan0
}

lab_unplug() {  # NAME [IF]
  ip -n "${p}$1" link del "${2:-eth0}"
}

lab_hold_udp() {  # NAME PORT
  local out="$tmp/hold-$1-$2"
  ip netns exec "${p}$1" "$lab_py" "$lab_dir/udp_peer.py" hold "$2" >"$out" 2>&1 &
  held_pid=$!
  pids+=("$held_pid")
  lab_wait "$1 holds UDP port $2" "$out" grep -qs '^ready' "$out"
}

# lab_upnpd_chains NS WAN-ADDRESS: the router lets STUN answers in (miniupnpd
# asks for answers from the server's other address and port too) and leaves
# its own traffic untranslated (a "hard" router would move each of its
# STUN requests to a random port, where such answers find no socket and
# miniupnpd takes the router for one behind a restrictive NAT). Its tables
# get miniupnpd's chains: forwards in "miniupnpd", address translation in
# "prerouting_miniupnpd" and "postrouting_miniupnpd"; and "upnpd_only",
# which drops the requests of the methods left out.
lab_upnpd_chains() {
  ip netns exec "$1" nft -f - <<NFT
insert rule ip nat postrouting ip saddr $2 accept
add chain inet filter upnpd_only
insert rule inet filter input iifname "wan" udp sport { 3478, 3479 } accept
insert rule inet filter input iifname "lan" jump upnpd_only
add chain inet filter miniupnpd
insert rule inet filter forward jump miniupnpd
add chain inet filter prerouting { type nat hook prerouting priority dstnat; policy accept; }
add chain inet filter postrouting { type nat hook postrouting priority srcnat; policy accept; }
add chain inet filter prerouting_miniupnpd
add chain inet filter postrouting_miniupnpd
add rule inet filter prerouting jump prerouting_miniupnpd
add rule inet filter postrouting jump postrouting_miniupnpd
NFT
}

declare -A upnpd_pids upnpd_ready
lab_upnpd() {  # NAME [METHODS]
  local name="$1" methods=",${2:-pcp,nat-pmp,upnp}," ns="${p}$1" n="${home_n[$1]:-}"
  local conf="$tmp/$1-upnpd" log="$tmp/$1-upnpd.log" pmp=no upnp=no m
  lab_need nft miniupnpd
  [ -n "$n" ] && [ "${home_kind[$name]}" != nat64 ] || lab_die "$name is not a home router with IPv4"
  [ -n "$lab_stun4" ] || lab_die "lab_upnpd needs a STUN server (lab_stun) first"
  for m in ${methods//,/ }; do
    case "$m" in pcp | nat-pmp | upnp) ;; *) lab_die "lab_upnpd: no method $m" ;; esac
  done
  [ -z "${upnpd_pids[$name]:-}" ] || lab_upnpd_stop "$name"
  if [ -z "${upnpd_ready[$name]:-}" ]; then
    lab_upnpd_chains "$ns" "$inet4.$n"
    upnpd_ready[$name]=1
  fi
  # PCP and NAT-PMP share port 5351; the first byte of a request is its
  # version: 2 for PCP, 0 for NAT-PMP.
  ip netns exec "$ns" nft flush chain inet filter upnpd_only
  case "$methods" in *,pcp,* | *,nat-pmp,*) pmp=yes ;; esac
  case "$methods" in *,upnp,*) upnp=yes ;; esac
  case "$methods" in *,pcp,*) ;; *) ip netns exec "$ns" nft add rule inet filter upnpd_only udp dport 5351 @th,64,8 2 drop ;; esac
  case "$methods" in *,nat-pmp,*) ;; *) ip netns exec "$ns" nft add rule inet filter upnpd_only udp dport 5351 @th,64,8 0 drop ;; esac
  cat >"$conf.conf" <<CONF
ext_ifname=wan
listening_ip=lan
http_port=0
enable_natpmp=$pmp
enable_upnp=$upnp
ext_perform_stun=yes
ext_stun_host=$lab_stun4
ext_stun_port=3478
secure_mode=yes
system_uptime=no
uuid=3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f
allow 1-65535 10.77.$n.0/24 1-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  : >"$log"
  ip netns exec "$ns" miniupnpd -d -f "$conf.conf" -P "$conf.pid" >>"$log" 2>&1 &
  upnpd_pids[$name]=$!
  daemons+=("$!")
  lab_wait "miniupnpd on $name listens" "$log" grep -q "Listening for NAT-PMP\|HTTP listening on port" "$log"
  if grep -q "Port forwarding is now disabled\|STUN: .*restrictive" "$log"; then
    lab_die "miniupnpd on $name refuses to forward" "$log"
  fi
}

lab_upnpd_stop() {  # NAME
  local pid="${upnpd_pids[$1]:-}" keep=() x
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for x in "${daemons[@]}"; do [ "$x" = "$pid" ] || keep+=("$x"); done
  daemons=("${keep[@]}")
  unset "upnpd_pids[$1]"
}
