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

// Anna and Bea, started and on each other's device list; stopped at the end.
class EngineSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.eng->start().ok());
    ASSERT_TRUE(b.eng->start().ok());
    testing::listEachOther(a, b);
  }
  void TearDown() override {
    a.eng->stop();
    b.eng->stop();
  }
  Computer a{11, "Anna"}, b{12, "Bea"};
};

TEST_F(EngineSync, LinkedComputersKeepAFolderTheSame) {
  a.put("hello.txt", "hi");
  a.put("deep/er/note.md", "n");
  ASSERT_TRUE(a.eng->addFolder(Folder{"f1", "Shared", a.folder, ""}).ok());
  ASSERT_TRUE(b.eng->addFolder(Folder{"f1", "Shared", b.folder, ""}).ok());
  ASSERT_TRUE(b.eng->dialTCP(a.addr(), a.id->id(), std::chrono::seconds(5)).ok());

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
}

// A folder paused on one computer is neither pulled there nor served from
// there: the other computer is refused without holding back the folders
// the two still sync, and once resumed both directions catch up.
TEST_F(EngineSync, PausedFolderIsNeitherPulledNorServed) {
  const std::string a2 = a.dir.sub("Other"), b2 = b.dir.sub("Other");
  ASSERT_TRUE(mkdirAll(a2, 0755).ok());
  ASSERT_TRUE(mkdirAll(b2, 0755).ok());
  for (Computer* c : {&a, &b}) {
    ASSERT_TRUE(c->eng->addFolder(Folder{"f1", "Shared", c->folder, ""}).ok());
    ASSERT_TRUE(c->eng->addFolder(Folder{"f2", "Other", c == &a ? a2 : b2, ""}).ok());
  }
  ASSERT_TRUE(b.eng->dialTCP(a.addr(), a.id->id(), std::chrono::seconds(5)).ok());
  ASSERT_TRUE(b.waitFor([&] { return b.eng->folderStatus("f1") == "Up to date"; }));

  EXPECT_TRUE(b.eng->setPaused("no-such-folder", true).error().message().find("No folder") == 0);
  ASSERT_TRUE(b.eng->setPaused("f1", true).ok());
  EXPECT_EQ(b.eng->folderStatus("f1"), "Paused");
  a.put("to-bea.txt", "from Anna");
  b.put("to-anna.txt", "from Bea");  // Bea's generation moves: Anna asks and is refused
  EXPECT_TRUE(a.waitFor([&] { return a.eng->folderStatus("f1") == "Problem syncing with Bea: unknown folder"; }))
      << a.eng->folderStatus("f1");
  // Not held back: Bea stays due for Anna's pulls, and the other folder
  // still syncs both ways.
  a.eng->peerBook().withRecord(b.id->id(), [](PeerRecord* r) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fails, 0);
    EXPECT_LE(r->failUntil, Clock::now());
  });
  ASSERT_TRUE(writeFileAtomic(joinPath(b2, "other.txt"), "still syncing", 0644).ok());
  b.eng->folderState("f2")->requestScan();
  EXPECT_TRUE(a.waitFor([&] { return readFile(joinPath(a2, "other.txt")).value_or("") == "still syncing"; }));
  EXPECT_EQ(b.read("to-bea.txt"), "<absent>");
  EXPECT_EQ(a.read("to-anna.txt"), "<absent>");
  EXPECT_EQ(b.eng->folderStatus("f1"), "Paused");

  ASSERT_TRUE(b.eng->setPaused("", false).ok());
  EXPECT_TRUE(b.waitFor([&] { return b.read("to-bea.txt") == "from Anna"; }));
  EXPECT_TRUE(a.waitFor([&] { return a.read("to-anna.txt") == "from Bea"; }));
  EXPECT_TRUE(a.waitFor([&] { return a.eng->folderStatus("f1") == "Up to date"; })) << a.eng->folderStatus("f1");
  EXPECT_TRUE(b.waitFor([&] { return b.eng->folderStatus("f1") == "Up to date"; })) << b.eng->folderStatus("f1");
}

}  // namespace
}  // namespace qlm
