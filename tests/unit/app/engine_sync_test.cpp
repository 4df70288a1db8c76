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
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_identity.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

struct Computer {
  Computer(uint8_t n, std::string name) : name(std::move(name)) {
    id = testing::seededIdentity(n);
    data = dir.sub("data");
    folder = dir.sub("Shared");
    EXPECT_TRUE(mkdirAll(data, 0700).ok());
    EXPECT_TRUE(mkdirAll(folder, 0755).ok());
    EngineOptions o = testing::offlineEngineOptions();
    o.DataDir = data;
    o.DeviceIdentity = id;
    o.OnUpdate = [this] { changed.send(); };
    Config cfg;
    cfg.DeviceID = id->id();
    cfg.Name = this->name;
    cfg.path = joinPath(data, "config.json");
    eng = Engine::newEngine(std::move(o), std::move(cfg));
  }
  Device device() const { return testing::deviceFor(*id, name); }
  void put(const std::string& rel, const std::string& content) {
    std::string p = joinPath(folder, rel);
    ASSERT_TRUE(mkdirAll(dirName(p), 0755).ok());
    ASSERT_TRUE(writeFileAtomic(p, content, 0644).ok());
    // Dated a little back, so the scan takes it at once.
    struct timespec ts[2] = {{::time(nullptr) - 5, 0}, {::time(nullptr) - 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    if (auto f = eng->folderState("f1")) f->requestScan();
  }
  bool waitFor(const std::function<bool()>& pred) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      changed.wait(std::chrono::milliseconds(200));
    }
    return true;
  }
  std::string read(const std::string& rel) {
    auto r = readFile(joinPath(folder, rel));
    return r ? r.value() : "<absent>";
  }

  testing::TempDir dir;
  std::string name, data, folder;
  IdentityRef id;
  Wakeup changed;
  std::unique_ptr<Engine> eng;
};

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
