// The folder watcher on a real directory: which events call for a scan.
#include "core/sync/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "core/base/fs.h"
#include "core/sync/names.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = Watcher::create([this] { ++calls; }, 20ms);
    ASSERT_TRUE(w.ok()) << w.error().message();
    watcher = std::move(w.value());
    ASSERT_TRUE(watcher->add(dir).ok());
  }
  void write(const std::string& name) { ASSERT_TRUE(writeFileAtomic(dir + "/" + name, "x", 0644).ok()); }
  void rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename((dir + "/" + from).c_str(), (dir + "/" + to).c_str()), 0);
  }
  // Whether onQuiet ran within a while, once the quiet period had passed.
  bool called() {
    for (int i = 0; i < 50 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    return calls.exchange(0) > 0;
  }

  testing::TempDir tmp;
  std::string dir = tmp.path();
  std::atomic<int> calls{0};
  std::unique_ptr<Watcher> watcher;
};

TEST_F(WatcherTest, ReceivedFilePutInPlaceAsksForNoScanButTheUsersChangesDo) {
  const std::string temp = std::string(kTempPrefix) + "0123456789ab";
  write("a.txt");
  EXPECT_TRUE(called());

  // A received file: written under a temporary name, renamed into place,
  // also over an existing file.
  write(temp);
  rename(temp, "b.txt");
  write(temp);
  rename(temp, "a.txt");
  EXPECT_FALSE(called());

  // The user's own rename, edit and deletion.
  rename("b.txt", "c.txt");
  EXPECT_TRUE(called());
  write("c.txt");
  EXPECT_TRUE(called());
  ASSERT_EQ(std::remove((dir + "/c.txt").c_str()), 0);
  EXPECT_TRUE(called());
}

}  // namespace
}  // namespace qlm
