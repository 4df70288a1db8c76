#!/usr/bin/env bash
# Builds the Debian packages quillmoor and quillmoor-service with
# dpkg-buildpackage in a copy of the tree (the tree and its other build
# directories stay untouched), checks them with lintian, and leaves the
# .deb files in OUT_DIR (default build/deb; debug symbols in OUT_DIR/dbgsym).
#
#   scripts/deb.sh [OUT_DIR]        JOBS=N sets the parallel build jobs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/deb}" && cd "${1:-$root/build/deb}" && pwd)
cd "$root"

version=$(sed -n 's/^project(Quillmoor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
case "$deb_version" in
  "$version" | "$version"[+~-]*) ;;
  *)
    echo "deb: debian/changelog is at $deb_version but CMakeLists.txt at $version;" \
      "add a debian/changelog entry (dch -v $version)" >&2
    exit 1
    ;;
esac

# The copy sits at a fixed path, so that ccache finds the objects of the
# last package build again (the compiler is told its path).
src="$out/quillmoor-$version"
rm -rf "$src"
mkdir -p "$src"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    rsync -a --from0 --files-from=- --ignore-missing-args "$root/" "$src/"
else
  rsync -a --exclude=/build/ --exclude=/.git/ "$root/" "$src/"
fi

# debhelper gives the build a HOME of its own: point ccache at the shared
# cache and configuration explicitly.
if command -v ccache >/dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"
  conf="${XDG_CONFIG_HOME:-$HOME/.config}/ccache/ccache.conf"
  if [ -z "${CCACHE_CONFIGPATH:-}" ] && [ -f "$conf" ]; then export CCACHE_CONFIGPATH="$conf"; fi
fi

rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out"/dbgsym/*.deb
(cd "$src" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage --build=binary --no-sign)
rm -rf "$src"

changes=$(ls "$out"/quillmoor_"$deb_version"_*.changes)
echo "deb: lintian $changes"
lintian --fail-on error,warning --display-info "$changes"

# build/deb/*.deb is what to install; the debug symbols wait beside it.
mkdir -p "$out/dbgsym"
for f in "$out"/*-dbgsym_*.deb; do
  if [ -e "$f" ]; then mv "$f" "$out/dbgsym/"; fi
done
ls -l "$out"/*.deb
