// The name rules of synced folders: names that are never synced, the
// directories that are never entered, the prefix of the engine's own
// temporary files, and `safeRel`, the test every relative path passes before
// it is used on disk or on the wire. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace qlm {

// The deepest and longest relative paths that are synced: a scan records
// nothing deeper or longer (and deletes nothing there elsewhere), and a
// peer's path beyond them is refused before anything is made. Real trees
// stay far below them; PATH_MAX bounds what most programs can open anyway.
inline constexpr size_t kMaxPathDepth = 256;   // components
inline constexpr size_t kMaxPathBytes = 4096;  // bytes of the relative path

// Temporary files of received files are named this prefix and 12 hex digits.
inline constexpr std::string_view kTempPrefix = ".qlmplus-tmp-";

// A file whose base name is never synced: ".qlmplus", ".DS_Store",
// "Thumbs.db", ".quillmoor", "desktop.ini"; names beginning with
// ".qlmplus-tmp-", "~$" or ".~lock."; names ending, in any case, in ".tmp",
// ".crdownload", ".part", ".partial" or ".download".
bool ignoredName(std::string_view name);

// A directory name that is never entered or synced: ".git", "node_modules",
// ".quillmoor", ".qlmplus", "$RECYCLE.BIN", "System Volume Information".
bool skippedDirName(std::string_view name);

// A relative path that may be used on disk: not empty, not beginning with
// "/", no backslash, colon, NUL or other control character (U+0000 to
// U+001F and U+007F), valid UTF-8, no empty, "." or ".." component, at
// most kMaxPathDepth components and at most kMaxPathBytes bytes.
bool safeRel(std::string_view rel);

// One component of a safe relative path: what safeRel accepts between two
// "/". A path is safe when each of its components is.
bool safeName(std::string_view name);

}  // namespace qlm
