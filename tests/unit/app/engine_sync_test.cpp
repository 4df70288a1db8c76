// Two engines linked over loopback TLS keep a folder the same: new files,
// edits and deletions arrive through announced generations and pulls, and
// a deletion leaves the receiving computer's copy in its trash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/app/engine.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/sync/folder_state.h"
#include "core/sync/trash.h"
#include "tests/support/sync_computer.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

using Computer = testing::SyncComputer;

TEST(EngineSync, LinkedComputersKeepAFolderTheSame) {
  Computer a(11, "Anna"), b(12, "Bea");
  ASSERT_TRUE(a.eng->start().ok());
  ASSERT_TRUE(b.eng->start().ok());
  std::vector<Device> list = {a.device(), b.device()};
  a.eng->setDevices(list);
  b.eng->setDevices(list);
  a.put("hello.txt", "hi");
  a.put("deep/er/note.md", "n");
  ASSERT_TRUE(a.eng->addFolder(Folder{"f1", "Shared", a.folder, ""}).ok());
  ASSERT_TRUE(b.eng->addFolder(Folder{"f1", "Shared", b.folder, ""}).ok());
  ASSERT_TRUE(
      b.eng->dialTCP("127.0.0.1:" + std::to_string(a.eng->lanPort()), a.id->id(), std::chrono::seconds(5)).ok());

  EXPECT_TRUE(b.waitFor([&] { return b.read("deep/er/note.md") == "n" && b.read("hello.txt") == "hi"; }));
  EXPECT_TRUE(b.waitFor([&] { return b.eng->folderStatus("f1") == "Up to date"; })) << b.eng->folderStatus("f1");

  // An edit on Bea reaches Anna, and Anna's own version goes to her trash.
  b.put("hello.txt", "hello again");
  EXPECT_TRUE(a.waitFor([&] { return a.read("hello.txt") == "hello again"; }));
  EXPECT_TRUE(a.waitFor([&] { return listRecovered(a.data, {}).size() == 1; }));

  // A deletion on Anna: Bea keeps a copy in her trash.
  ASSERT_TRUE(fs::remove(joinPath(a.folder, "deep/er/note.md")));
  a.eng->folderState("f1")->requestScan();
  EXPECT_TRUE(b.waitFor([&] { return b.read("deep/er/note.md") == "<absent>"; }));
  bool kept = false;
  for (const auto& r : listRecovered(b.data, {})) kept |= r.Name == "note.md";
  EXPECT_TRUE(kept);

  a.eng->stop();
  b.eng->stop();
}

}  // namespace
}  // namespace qlm
