// What the Recovered files page shows for the list of kept copies, without
// GTK: one row per copy with its name, where it was and when it was kept,
// and the texts of the page's messages. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sync/trash.h"

namespace qlm::ui {

// The sentence under the page's title and on its empty state.
inline constexpr const char* kRecoveredAbout =
    "When another computer replaces or deletes a file, the copy that was here is kept for 30 days.";

struct RecoveredRowView {
  std::string path;      // the kept copy: the row's key
  std::string title;     // the file's name
  std::string subtitle;  // "Pictures › photos › 2024 · today 9:05 am · 1.2 MB"
};

// Where a file was: the folder's label, then its directories, joined by
// " › " ("Pictures › photos › 2024"); just the label at the top level.
std::string recoveredLocation(const std::string& folder, const std::string& rel);

// The rows in the order of `files`, with times as seen at `nowMs`.
std::vector<RecoveredRowView> recoveredRows(const std::vector<RecoveredFile>& files, int64_t nowMs);

// "list" when there is a copy, else "empty".
const char* recoveredChild(size_t count);

// The toast after a restore: Restored “name”.
std::string restoredToast(const std::string& name);

}  // namespace qlm::ui
