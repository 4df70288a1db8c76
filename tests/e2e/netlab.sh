# Sourced by the end-to-end tests: one LAN segment of network namespaces
# that the test makes itself and removes at exit, even on failure. The
# segment is a bridge in a namespace of its own; each computer is a
# namespace with loopback and one veth "eth0" on the bridge, and no route
# anywhere else.
#
#   lab_init PREFIX     skips the test (exit 77) without root and iproute2;
#                       sets p (the name prefix), sw, tmp (a temporary
#                       folder), nodes and pids, and the cleanup at exit
#   lab_node NAME ADDR  the namespace "${p}NAME" with ADDR/24 on eth0
#   pids+=($!)          after starting a process in the background: it is
#                       stopped (SIGTERM, then waited for) at cleanup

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
  trap lab_cleanup EXIT
  # A test stopped from outside (a time-out, ^C) still cleans up: without
  # these, bash would end without running the EXIT trap.
  trap 'exit 143' TERM INT HUP
  ip netns add "$sw"
  ip -n "$sw" link add br0 type bridge
  ip -n "$sw" link set br0 up
}

lab_cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${nodes[@]}" "$sw"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$tmp"
}

lab_node() {  # NAME ADDRESS
  local ns="${p}$1"
  ip netns add "$ns"
  nodes+=("$ns")
  ip -n "$ns" link add eth0 type veth peer name "port$1" netns "$sw"
  ip -n "$sw" link set "port$1" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$2/24" dev eth0
  ip -n "$ns" link set eth0 up
}
