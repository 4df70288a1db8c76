/*
 * Judges names and relative paths by their bytes alone, without touching the disk. The two skip
 * lists match whole names exactly, while the suffix test folds ASCII case. The path check cuts a
 * path at each slash and hands every piece to the single-name check, so both accept the same
 * components.
 */
#include "core/sync/names.h"

#include "core/base/text.h"

namespace qlm {

namespace {
// Only the tail of s is lower-cased, so suffix must be given in lower case: "A.TMP" matches
// ".tmp", but nothing matches ".TMP".
bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  std::string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}
}  // namespace

bool ignoredName(std::string_view name) {
  if (name == ".qlmplus" || name == ".DS_Store" || name == "Thumbs.db" || name == ".quillmoor" || name == "desktop.ini")
    return true;
  if (hasPrefix(name, kTempPrefix) || hasPrefix(name, "~$") || hasPrefix(name, ".~lock.")) return true;
  for (std::string_view suffix : {".tmp", ".crdownload", ".part", ".partial", ".download"}) {
    if (endsWithFold(name, suffix)) return true;
  }
  return false;
}

bool skippedDirName(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == ".quillmoor" || name == ".qlmplus" ||
         name == "$RECYCLE.BIN" || name == "System Volume Information";
}

bool safeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  bool ascii = true;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return false;
    ascii &= u < 0x80;
  }
  // Pure ASCII is already valid UTF-8, so only names with a byte of 0x80 or above need the full
  // check.
  return ascii || validUtf8(name);
}

bool safeRel(std::string_view rel) {
  if (rel.empty() || rel.size() > kMaxPathBytes) return false;
  size_t depth = 0;
  for (size_t start = 0;;) {
    if (++depth > kMaxPathDepth) return false;
    const size_t slash = rel.find('/', start);
    // A leading, doubled or trailing slash yields an empty piece, which safeName refuses: "a/"
    // gives "a", then "".
    if (!safeName(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace qlm
