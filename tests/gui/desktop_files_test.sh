#!/usr/bin/env bash
# The desktop entry and the AppStream metadata pass the desktop's own
# validators (offline), and an install with a prefix puts the program, the
# entry, the metadata and both icons where the desktop looks for them.
#
#   desktop_files_test.sh SOURCE_DATA_DIR BUILD_DIR
set -euo pipefail
data=$1
build=$2
id=app.quillmoor.QuillmoorPlus

desktop-file-validate "$data/$id.desktop"
appstreamcli validate --no-net --explain "$data/$id.metainfo.xml"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component desktop >/dev/null
for f in \
  bin/quillmoor \
  share/applications/$id.desktop \
  share/metainfo/$id.metainfo.xml \
  share/icons/hicolor/scalable/apps/$id.svg \
  share/icons/hicolor/symbolic/apps/$id-symbolic.svg; do
  if [ ! -f "$prefix/$f" ]; then
    echo "not installed: $f" >&2
    exit 1
  fi
done
[ -x "$prefix/bin/quillmoor" ] || { echo "bin/quillmoor is not executable" >&2; exit 1; }
# The installed entry still validates, and names the installed program and icon.
desktop-file-validate "$prefix/share/applications/$id.desktop"
grep -qx "Exec=quillmoor" "$prefix/share/applications/$id.desktop"
grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop"
echo "desktop files ok"
