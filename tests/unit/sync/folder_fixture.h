// A synced folder on the real disk for tests: a data directory, the
// folder's directory, its FolderState with a wall clock the test moves, and
// helpers that write files with chosen dates. Scans are run directly on the
// test's thread; no folder task runs unless a test starts one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/sync/folder_state.h"
#include "tests/support/temp_dir.h"

namespace qlm::testing {

inline constexpr int64_t kSec = 1'000'000'000;

// Sets $HOME for as long as it lives.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& dir) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~ScopedHome() { ::setenv("HOME", old_.c_str(), 1); }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::string old_;
};

// Holds the folder's lock, as a long scan does, while `reads` runs on
// another thread. True when `reads` finished without waiting for the lock
// (within 30 s, so a loaded machine does not make it fail).
inline bool finishesWhileFolderBusy(FolderState& st, const std::function<void()>& reads) {
  StopSignal locked, release;
  std::thread holder([&] {
    st.withLock([&] {
      locked.fire();
      release.wait(std::chrono::minutes(2));
    });
  });
  locked.wait(std::chrono::seconds(30));
  auto done = std::async(std::launch::async, reads);
  const bool ready = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.fire();
  holder.join();
  return ready;
}
inline constexpr const char* kMe = "meeeeeeeeeeeeeee";

class FolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.sub("data");
    dir = tmp.sub("folder");
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  }
  void TearDown() override { setLogSink({}); }

  // `engineAhead`: the engine's clock runs that far ahead of the one that
  // dates files (a clock offset).
  std::shared_ptr<FolderState> open(const std::string& path, DirReader* reader = nullptr, int64_t engineAhead = 0) {
    FolderOptions o;
    o.reader = reader;
    o.clock = [this, engineAhead] { return now.load() + engineAhead; };
    o.systemClock = [this] { return now.load(); };
    auto st = FolderState::newFolderState(
        data, kMe, [this] { ++changes; }, Folder{"f1", "Docs", path, ""}, o);
    EXPECT_TRUE(st.ok());
    return st.ok() ? st.value() : nullptr;
  }
  void open() { st = open(dir); }

  // Writes `rel` under the folder (or under `root`), dated `mtime` (by
  // default a minute ago, so it is not too fresh to record).
  void write(const std::string& rel, const std::string& text = "x", int64_t mtime = 0, const std::string& root = "") {
    std::string full = joinPath(root.empty() ? dir : root, rel);
    ASSERT_TRUE(mkdirAll(dirName(full), 0755).ok());
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << full;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    setDate(fd, mtime == 0 ? now - 60 * kSec : mtime);
    ::close(fd);
  }
  static void setDate(int fd, int64_t mtime) {
    timespec ts[2] = {{mtime / kSec, mtime % kSec}, {mtime / kSec, mtime % kSec}};
    ASSERT_EQ(::futimens(fd, ts), 0);
  }
  void remove(const std::string& rel) { ASSERT_EQ(::unlink(joinPath(dir, rel).c_str()), 0) << rel; }

  // Moves the clock on by `seconds`, then scans.
  void scanAfter(double seconds) {
    now += static_cast<int64_t>(seconds * kSec);
    st->scan();
  }
  std::optional<Entry> entry(const std::string& rel) { return st->snapshot().get(rel); }
  int tombstones() {
    int n = 0;
    st->snapshot().forEach([&](std::string_view, const Entry& e) { n += e.Deleted; });
    return n;
  }
  // Captures the log lines that contain `needle`.
  void captureLog(std::vector<std::string>& lines, std::string needle) {
    setLogSink([&lines, needle](const std::string& line) {
      if (line.find(needle) != std::string::npos) lines.push_back(line);
    });
  }

  TempDir tmp;
  std::string data, dir;
  std::atomic<int64_t> now{(nowNanos() / kSec) * kSec};
  std::atomic<int> changes{0};
  std::shared_ptr<FolderState> st;
};

}  // namespace qlm::testing
