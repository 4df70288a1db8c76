#!/usr/bin/env bash
# Starts Quillmoor from a build directory: the desktop program when it was
# built and a display is available, otherwise the headless front end.
set -euo pipefail
dir=${1:-build/release}
if [ -x "$dir/app/linux/quillmoor" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec "$dir/app/linux/quillmoor"
fi
exec "$dir/cli/qlm" run
