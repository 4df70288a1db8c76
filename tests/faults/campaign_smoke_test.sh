#!/usr/bin/env bash
# A short fault campaign for the suite: two rounds with every kind of fault
# injected in turn, a fixed seed, a few hundred files. Root and the lab's
# packages are needed (else it is skipped, exit 77); the full campaign is
# `make faults`.
#
#   campaign_smoke_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=$(mktemp -d /tmp/qlm-faults-smoke.XXXXXX)
rc=0
FAULTS_OUT="$out" bash "$here/campaign.sh" "$build" --rounds 2 --faults 9 --files 300 --duration 25 \
  --fault-gap 2.5 --seed 4242 --every-kind --quick || rc=$?
if [ "$rc" = 0 ]; then rm -rf "$out"; fi
exit "$rc"
