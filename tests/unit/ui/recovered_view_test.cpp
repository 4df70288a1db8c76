// The Recovered files page's view model.
#include "app/linux/recovered_view.h"

#include <gtest/gtest.h>

#include "app/linux/format.h"

namespace qlm::ui {
namespace {

// The file name is dropped and each directory above it becomes one step after the label. An empty
// relative path is treated like a top-level file, with no separator left hanging.
TEST(RecoveredView, LocationIsTheFolderThenItsDirectories) {
  struct {
    const char* rel;
    const char* want;
  } cases[] = {
      {"a.jpg", "Pictures"},  // top level: the label alone
      {"photos/a.jpg", "Pictures › photos"},
      {"photos/2024/a.jpg", "Pictures › photos › 2024"},
      {"", "Pictures"},
  };
  for (const auto& c : cases) EXPECT_EQ(recoveredLocation("Pictures", c.rel), c.want) << c.rel;
}

TEST(RecoveredView, RowsKeepTheCoresOrder) {
  // A fixed time in milliseconds; the files lie one minute and one hour before it.
  const int64_t now = 1'750'000'000'000;
  std::vector<RecoveredFile> files(2);
  files[0].CopyPath = "/data/trash/f1/photos/a (2025-06-15 10-00-00).jpg";
  files[0].FolderLabel = "Pictures";
  files[0].Rel = "photos/a.jpg";
  files[0].Name = "a.jpg";
  files[0].When = now - 60'000;
  files[0].Size = 1'234'567;
  files[1].CopyPath = "/data/trash/f1/b (2025-06-15 09-00-00).txt";
  files[1].FolderLabel = "A folder no longer synced";
  files[1].Rel = "b.txt";
  files[1].Name = "b.txt";
  files[1].When = now - 3'600'000;
  files[1].Size = 1;
  std::vector<RecoveredRowView> rows = recoveredRows(files, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, files[0].CopyPath);
  EXPECT_EQ(rows[0].title, "a.jpg");
  // The expected time is built with when(), because its text depends on the local time zone. The
  // size 1,234,567 rounds to "1.2 MB".
  EXPECT_EQ(rows[0].subtitle, "Pictures › photos · " + when(files[0].When, now) + " · 1.2 MB");
  // A top-level file, so the label stands without a separator.
  EXPECT_EQ(rows[1].subtitle, "A folder no longer synced · " + when(files[1].When, now) + " · 1 bytes");
  EXPECT_STREQ(recoveredChild(rows.size()), "list");
  EXPECT_STREQ(recoveredChild(0), "empty");
}

// The ampersand stays as typed: the text is not escaped for markup.
TEST(RecoveredView, ToastNamesTheFile) { EXPECT_EQ(restoredToast("a & b.txt"), "Restored “a & b.txt”"); }

}  // namespace
}  // namespace qlm::ui
