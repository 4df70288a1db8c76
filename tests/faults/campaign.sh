#!/usr/bin/env bash
# The fault campaign: three `qlm` computers on one LAN segment of network
# namespaces keep a folder of a few thousand small files in step while
# campaign.py edits on every computer and injects faults (SIGKILL, a clock
# set apart, a full disk, an unmounted drive, an emptied folder, partitions,
# 5% loss, the account service stopped and started again), then checks
# every round against its ledger of versions.
#
#   campaign.sh BUILD_DIR [campaign.py options: --rounds N --faults N
#                          --seed N --duration S --until S --files N ...]
#
# Each folder is a bind mount of docs/ on a 256 MiB tmpfs of its own, so
# a full disk (a filler beside docs/) and an unmounted drive (the bind mount
# taken away, then made again with the same files) are real. The script runs
# in a mount namespace of its own: no mount outlives it. The ledger and the
# findings are kept in FAULTS_OUT (default BUILD_DIR/faults).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../e2e/qlm_lab.sh"
qlm_lab_own_mounts "$0" "$@"
build=$(cd "$1" && pwd)
shift
lab_need nft fallocate nsenter
qlm_lab_init "$build" "qf$$" 10.79.21
out=${FAULTS_OUT:-$build/faults}
mkdir -p "$out"

computers 1 2 3
for n in 1 2 3; do
  configure "$n"
  mkdir -p "$tmp/store$n"
  mount -t tmpfs -o size=256m "qfstore$n" "$tmp/store$n"
  mounts+=("$tmp/store$n")
  mkdir "$tmp/store$n/docs"
  mount --bind "$tmp/store$n/docs" "$tmp/docs$n"
  mounts+=("$tmp/docs$n")
done

# The account and mesh service on the same segment, when it is built: the
# computers sign in to it and the campaign stops and restarts it.
svc=()
if [ -x "$build/service/quillmoor-service" ]; then
  lab_node svc "$net.9"
  svc=(--service "$build/service/quillmoor-service" --service-ns "${p}svc" --service-addr "$net.9:8080")
fi

rc=0
python3 "$here/campaign.py" --qlm "$qlm" --tmp "$tmp" --prefix "$p" --net "$net" --out "$out" \
  --computers 1 2 3 "${svc[@]}" "$@" || rc=$?
if [ "$rc" != 0 ]; then
  for n in "${computer_list[@]}"; do
    cp "$tmp/n$n/qlmplus.log" "$out/computer$n.log" 2>/dev/null || true
    # The data directory (indexes, trash) shows how each version went.
    rm -rf "$out/data$n" && cp -a "$tmp/n$n" "$out/data$n" 2>/dev/null || true
  done
  cp "$tmp/svc/service.log" "$out/service.log" 2>/dev/null || true
  echo "faults: the logs and data directories of the computers are in $out"
fi
exit "$rc"
