// Recovered files through the App, as the window's page uses them.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/app/app.h"
#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/sync/trash.h"
#include "tests/support/app_access.h"
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

// Follows one file from the trash back into its folder, and checks at each step that the list, the
// snapshot's count and the disk agree.
TEST(AppRecovered, ListRestoreDeleteAndTheSnapshotCount) {
  testing::TempDir d;
  const std::string folder = d.sub("home/Docs");
  ASSERT_TRUE(mkdirAll(folder, 0755).ok());
  auto app = openApp(d.sub("data"), testing::offlineOptions()).value();
  ASSERT_TRUE(app->start().ok());
  ASSERT_TRUE(app->addFolder(folder).ok());
  const std::string id = app->snapshot().Folders.at(0).ID;
  ASSERT_TRUE(mkdirAll(joinPath(folder, "sub"), 0755).ok());
  ASSERT_TRUE(writeFileAtomic(joinPath(folder, "sub/a.txt"), "old", 0644).ok());
  // Kept as the core keeps a file another computer deleted.
  ASSERT_TRUE(engineOf(*app).trash().add(id, folder, "sub/a.txt").ok());

  auto list = app->recovered();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].FolderLabel, "Docs");
  EXPECT_EQ(list[0].Rel, "sub/a.txt");
  EXPECT_EQ(app->snapshot().Recovered, 1);
  // The page reads the JSON form, so the count is checked there as well.
  EXPECT_EQ(parseJson(app->snapshot().toJson()).value()["recovered"], 1);

  // Waits for no time, only to use up the notice left by the steps above. The wait after the
  // restore can then succeed only through a new one.
  app->waitChanged(std::chrono::milliseconds(0));
  auto restored = app->restoreRecovered(list[0].CopyPath);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  // The copy returns to its old place, subfolder included, and the call gives the full path.
  EXPECT_EQ(restored.value(), joinPath(folder, "sub/a.txt"));
  EXPECT_EQ(readFile(restored.value()).value(), "old");
  EXPECT_TRUE(app->waitChanged(std::chrono::seconds(5)));  // the window is told
  EXPECT_EQ(app->snapshot().Recovered, 0);

  // This is now the user's own file and not a copy in the trash, so deleting must refuse it and
  // leave it on disk.
  EXPECT_EQ(app->deleteRecovered(joinPath(folder, "sub/a.txt")).error().message(), "not a recovered file");
  EXPECT_EQ(app->snapshot().Recovered, 0);
  EXPECT_TRUE(std::filesystem::exists(joinPath(folder, "sub/a.txt")));
  app->stop();
}

}  // namespace
}  // namespace qlm
