/*
 * Turns kept copies into plain row texts, joining location, time and size, and picks the page's
 * view and toast wording.
 */
#include "app/linux/recovered_view.h"

#include "app/linux/format.h"
#include "core/base/paths.h"

namespace qlm::ui {

std::string recoveredLocation(const std::string& folder, const std::string& rel) {
  std::string dir = dirName(rel);
  if (dir.empty() || dir == ".") return folder;
  std::string out = folder + " › ";
  // Going byte by byte is fine for UTF-8 names, as '/' never occurs inside a multibyte character.
  // "photos/2024" under "Pictures" gives "Pictures › photos › 2024".
  for (char c : dir) {
    if (c == '/') {
      out += " › ";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<RecoveredRowView> recoveredRows(const std::vector<RecoveredFile>& files, int64_t nowMs) {
  std::vector<RecoveredRowView> rows;
  for (const RecoveredFile& f : files) {
    rows.push_back(
        {f.CopyPath, f.Name, recoveredLocation(f.FolderLabel, f.Rel) + " · " + when(f.When, nowMs) + " · " + fmtBytes(f.Size)});
  }
  return rows;
}

const char* recoveredChild(size_t count) { return count > 0 ? "list" : "empty"; }

std::string restoredToast(const std::string& name) { return "Restored “" + name + "”"; }

}  // namespace qlm::ui
