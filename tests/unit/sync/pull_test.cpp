// Pulling a folder from a peer over a real socket pair, the order of the
// work, and the queue that runs one pull per peer and folder.
#include "core/sync/pull.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/link/msg.h"
#include "core/sync/folder_state.h"
#include "core/sync/progress.h"
#include "core/sync/pull_queue.h"
#include "core/sync/sync_stream.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/sync/folding_reader.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kSec = 1'000'000'000;

TEST(PullOrder, OldCaseNamesFirstThenPathOrderThenDeepestDirectories) {
  auto file = [](int64_t m) { return Entry{1, m, false, false, "p", 0}; };
  auto gone = [](bool dir) { return Entry{0, 5, true, dir, "p", 0}; };
  std::vector<PullItem> items = {
      {"b/new.txt", file(1)},     {"a", Entry{0, 1, false, true, "p", 0}},
      {"Photo.JPG", gone(false)}, {"old", gone(true)},
      {"old/deep", gone(true)},   {"old/deep/x", gone(false)},
      {"a/f", file(1)},           {"photo.jpg", file(2)},
  };
  auto ordered = orderWork(items, {"photo.jpg", "b/new.txt", "a/f", "a"});
  std::vector<std::string> paths;
  for (const auto& it : ordered) paths.push_back(it.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Photo.JPG", "a", "a/f", "b/new.txt", "old/deep/x", "photo.jpg",
                                             "old/deep", "old"}));
}

TEST(PullOrder, ConnectionErrors) {
  EXPECT_TRUE(isConnError(Error::wrap("x", Error(kErrTimeout))));
  EXPECT_TRUE(isConnError(Error(kErrUnexpectedEOF)));
  EXPECT_TRUE(isConnError(Error::sys("write", ECONNRESET)));
  EXPECT_TRUE(isConnError(Error("a.txt: transfer: short read")));
  EXPECT_FALSE(isConnError(Error("file changed, try again")));
  EXPECT_FALSE(isConnError(Error(kErrNoLongerSynced)));
}

TEST(PullQueueTest, AnnouncementsDuringAPullCollapseIntoOneMore) {
  std::mutex m;
  std::vector<int64_t> ran;
  StopSignal release, started;
  PullQueue q([&](const PullJob& j) {
    {
      std::lock_guard<std::mutex> l(m);
      ran.push_back(j.gen);
    }
    started.fire();
    release.wait(std::chrono::seconds(30));
  });
  q.enqueue({"peer", "f1", 1});
  ASSERT_TRUE(started.wait(std::chrono::seconds(30)));
  q.enqueue({"peer", "f1", 2});
  q.enqueue({"peer", "f1", 3});
  release.fire();
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard<std::mutex> l(m);
      if (ran.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  q.stop();
  EXPECT_EQ(ran, (std::vector<int64_t>{1, 3}));
}

TEST(PullQueueTest, PairsRunSideBySide) {
  std::atomic<int> inside{0};
  StopSignal both;
  PullQueue q([&](const PullJob&) {
    if (++inside == 2) both.fire();
    both.wait(std::chrono::seconds(30));
  });
  q.enqueue({"peer", "f1", 1});
  q.enqueue({"peer", "f2", 1});
  EXPECT_TRUE(both.wait(std::chrono::seconds(30)));
  q.stop();
}

// A serving folder and a pulling folder; every stream the pull opens is
// a new socket pair served by serveSync.
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* side : {&server_, &puller_}) {
      side->data = tmp_.sub(side == &server_ ? "sdata" : "pdata");
      side->root = tmp_.sub(side == &server_ ? "S" : "P");
      ASSERT_TRUE(mkdirAll(side->data, 0700).ok());
      ASSERT_TRUE(mkdirAll(side->root, 0755).ok());
      side->f = FolderState::newFolderState(
                    side->data, side == &server_ ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbb", [] {},
                    Folder{"f1", "Docs", side->root, ""})
                    .value();
    }
  }
  void TearDown() override {
    for (auto& t : serving_) t.join();
  }
  void put(const std::string& rel, const std::string& content, int64_t mtimeSec) {
    std::string p = joinPath(server_.root, rel);
    ASSERT_TRUE(mkdirAll(dirName(p), 0755).ok());
    ASSERT_TRUE(writeFileAtomic(p, content, 0644).ok());
    struct timespec ts[2] = {{mtimeSec, 0}, {mtimeSec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  PullContext ctx() {
    PullContext c;
    c.folder = puller_.f.get();
    c.peerID = "aaaaaaaaaaaaaaaa";
    c.peerName = "desk";
    c.openStream = [this]() -> Result<std::unique_ptr<Stream>> {
      auto pair = streamPair().value();
      std::shared_ptr<FdStream> end(std::move(pair.first));
      serving_.emplace_back([this, end] {
        if (readMsg(*end)) serveSync(*end, [this](const std::string&) { return server_.f; });
        end->close();
      });
      return std::unique_ptr<Stream>(std::move(pair.second));
    };
    c.setStatus = [this](const std::string& s) {
      if (!s.empty()) statuses_.push_back(s);
    };
    return c;
  }
  // ctx(), with every stream the pull opens wrapped by `wrap`.
  template <class Wrap>
  PullContext ctxThrough(Wrap wrap) {
    PullContext c = ctx();
    c.openStream = [open = c.openStream, wrap]() -> Result<std::unique_ptr<Stream>> {
      auto s = open();
      if (!s) return s.error();
      return std::unique_ptr<Stream>(wrap(std::move(s.value())));
    };
    return c;
  }
  // Both sides record what is on their disk now.
  void scanBoth() {
    server_.f->scan();
    puller_.f->scan();
  }
  std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::string rel = fs::relative(e.path(), root).string();
      out.push_back(rel + (e.is_directory() ? "/" : "=" + readFile(e.path().string()).value()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  struct Side {
    std::string data, root;
    std::shared_ptr<FolderState> f;
  };
  testing::TempDir tmp_;
  Side server_, puller_;
  std::vector<std::thread> serving_;
  std::vector<std::string> statuses_;
  const int64_t now_ = ::time(nullptr);
};

TEST_F(PullTest, PullMakesTheTreesEqualAndReportsProgress) {
  put("a.txt", "A", now_ - 100);
  put("x/y/z.txt", "Z", now_ - 100);
  put("empty", "", now_ - 100);
  scanBoth();
  PullOutcome o = pull(ctx());
  ASSERT_TRUE(o.result.ok()) << o.result.error().message();
  EXPECT_EQ(tree(puller_.root), tree(server_.root));
  EXPECT_EQ(o.applied, 5);  // 3 files, 2 directories
  ASSERT_EQ(statuses_.size(), 5u);
  EXPECT_EQ(statuses_.front(), "Syncing with desk (1 of 5)");
  // Pulled again with nothing new: the index, no file.
  statuses_.clear();
  o = pull(ctx());
  EXPECT_TRUE(o.result.ok());
  EXPECT_EQ(o.applied, 0);
  EXPECT_TRUE(statuses_.empty());
}

// The peer deleted a file with a clock that is behind, after it last
// pulled from here: its deletion is older than the version here and loses.
// This computer offers its index again (a new generation), so the peer
// pulls it and takes the file back; otherwise nothing would change here
// to make the peer look again. Versions the peer merely has not received
// yet, and its changes that win, are no reason to.
TEST_F(PullTest, APeersOwnChangeThatLosesIsOfferedAgain) {
  std::vector<std::string> lines;
  setLogSink([&lines](const std::string& line) {
    if (line.find("lose to newer versions here") != std::string::npos) lines.push_back(line);
  });
  std::string p = joinPath(puller_.root, "kept.txt");
  ASSERT_TRUE(writeFileAtomic(p, "edited here", 0644).ok());
  struct timespec ts[2] = {{now_ - 100, 0}, {now_ - 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  puller_.f->scan();
  server_.f->scan();
  const int64_t before = puller_.f->gen();
  // Entries the peer's own index holds.
  server_.f->withLock([&] {
    server_.f->recordLocked("kept.txt", Entry{0, (now_ - 1000) * kSec, true, false, "aaaaaaaaaaaaaaaa", 0});
    server_.f->recordLocked("old.txt", Entry{0, (now_ - 1000) * kSec, true, false, "cccccccccccccccc", 0});
  });
  PullOutcome o = pull(ctx());
  setLogSink({});
  ASSERT_TRUE(o.result.ok()) << o.result.error().message();
  EXPECT_EQ(o.applied, 0);
  EXPECT_EQ(readFile(p).value(), "edited here");
  EXPECT_NE(puller_.f->gen(), before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Docs] 1 changes from desk lose to newer versions here; offering those again"),
            std::string::npos);

  // The peer's deletion made later than the version here wins instead:
  // applied, and nothing is offered again.
  server_.f->withLock([&] {
    server_.f->recordLocked("kept.txt", Entry{0, now_ * kSec, true, false, "aaaaaaaaaaaaaaaa", 0});
  });
  const int64_t after = puller_.f->gen();
  lines.clear();
  o = pull(ctx());
  ASSERT_TRUE(o.result.ok()) << o.result.error().message();
  EXPECT_EQ(o.applied, 1);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(lines.empty());
  EXPECT_NE(puller_.f->gen(), after);  // by the deletion itself
}

TEST_F(PullTest, OneFailingFileDoesNotStopTheOthers) {
  put("a.txt", "A", now_ - 100);
  put("b.txt", "B", now_ - 100);
  put("c.txt", "C", now_ - 100);
  scanBoth();
  put("b.txt", "changed since the scan", now_ - 50);
  PullOutcome o = pull(ctx());
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.result.error().message(), "b.txt: file changed, try again");
  EXPECT_EQ(o.applied, 2);
  EXPECT_TRUE(fs::exists(joinPath(puller_.root, "c.txt")));
}

// A file that cannot be placed here is refused (a large one before it is
// asked for, a small one when its bytes are written): the stream stays
// usable, and the paths after it are still applied (were the stream cut,
// every later pull would stop at the same file).
TEST_F(PullTest, AFileRefusedHereDoesNotStopThePathsAfterIt) {
  put("a.txt", "A", now_ - 100);
  for (const std::string& edited : {std::string("B edited"), std::string(64 << 10, 'e')}) {
    SCOPED_TRACE(edited.size());
    const std::string b = strf("b%zu.txt", edited.size()), c = strf("c%zu.txt", edited.size());
    put(b, "B", now_ - 100);
    scanBoth();
    PullOutcome o = pull(ctx());
    ASSERT_EQ(readFile(joinPath(puller_.root, b)).value_or("<absent>"), "B");
    // Here the file becomes a link (left alone, its entry kept); the peer
    // edits it and adds another.
    ASSERT_TRUE(fs::remove(joinPath(puller_.root, b)));
    fs::create_symlink("a.txt", joinPath(puller_.root, b));
    puller_.f->scan();
    put(b, edited, now_ - 50);
    put(c, "C", now_ - 50);
    server_.f->scan();
    const std::string refused = b + ": not a regular file (a link, junction or cloud placeholder); left alone";
    o = pull(ctx());
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.error().message(), refused);
    EXPECT_EQ(o.applied, 1);
    EXPECT_EQ(readFile(joinPath(puller_.root, c)).value_or("<absent>"), "C");
    // The next pull meets the same refusal (after the earlier round's),
    // and nothing else is left to do.
    o = pull(ctx());
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.error().message(), refused);
    EXPECT_EQ(o.applied, 0);
    EXPECT_TRUE(fs::is_symlink(joinPath(puller_.root, b)));
  }
}

TEST_F(PullTest, EntriesDatedAheadAreLoggedOnceAndStillApplied) {
  put("future1", "1", now_ + 7200);
  put("future2", "2", now_ + 7200);
  scanBoth();
  std::vector<std::string> lines;
  std::mutex m;
  setLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(l);
  });
  PullOutcome o = pull(ctx());
  setLogSink(nullptr);
  EXPECT_TRUE(o.result.ok());
  int clock = 0;
  for (const auto& l : lines) {
    if (l.find("[Docs] 2 entries from desk are dated over an hour ahead; its clock may be wrong") != std::string::npos)
      ++clock;
  }
  EXPECT_EQ(clock, 1);
  EXPECT_TRUE(fs::exists(joinPath(puller_.root, "future2")));
}

// Files are asked for ahead of the one being received. Many small files
// (more than are ever asked for at once, and more bytes than the ahead
// limit), with directories, an empty file, a file over the ahead limit and
// a file the peer refuses among them: every answer lands on its own path.
TEST_F(PullTest, FilesAskedForAheadLandOnTheirOwnPaths) {
  for (int i = 0; i < 150; ++i) {
    const std::string rel = strf("d%d/f%03d", i / 60, i);
    put(rel, rel + std::string(static_cast<size_t>(2000 + i * 7), static_cast<char>('a' + i % 26)), now_ - 100);
  }
  put("d0/f030-big", std::string(300 << 10, 'B'), now_ - 100);
  put("d1/f070-empty", "", now_ - 100);
  scanBoth();
  put("d1/f090", "changed on the peer since its scan", now_ - 50);
  PullOutcome o = pull(ctx());
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.result.error().message(), "d1/f090: file changed, try again");
  EXPECT_EQ(o.applied, 3 + 152 - 1);  // directories and files, less the changed one
  std::vector<std::string> want = tree(server_.root), got = tree(puller_.root);
  std::erase_if(want, [](const std::string& e) { return e.rfind("d1/f090=", 0) == 0; });
  EXPECT_EQ(got, want);
}

// Two peer files whose names differ only in case, on a disk that ignores
// case: the second is refused only once the first is in place, when its
// bytes are already on their way. They are skipped, the stream stays in
// step, and the file after them still arrives.
TEST_F(PullTest, AFileRefusedAfterItWasAskedForIsSkippedOver) {
  testing::FoldingReader folding;
  FolderOptions opts;
  opts.reader = &folding;
  puller_.f = FolderState::newFolderState(
                  puller_.data, "bbbbbbbbbbbbbbbb", [] {}, Folder{"f1", "Docs", puller_.root, ""}, opts)
                  .value();
  put("Note.txt", "upper", now_ - 100);
  put("note.txt", "lower", now_ - 100);
  put("zebra.txt", "Z", now_ - 100);
  scanBoth();
  PullOutcome o = pull(ctx());
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.result.error().message(),
            "note.txt: a name that differs only in case is in the way (\"Note.txt\" is on disk)");
  EXPECT_EQ(o.applied, 2);
  EXPECT_EQ(readFile(joinPath(puller_.root, "Note.txt")).value_or("<absent>"), "upper");
  EXPECT_EQ(readFile(joinPath(puller_.root, "zebra.txt")).value_or("<absent>"), "Z");
}

// A stream that breaks once `left` bytes have been read from it.
class BreakingStream : public ForwardingStream {
 public:
  BreakingStream(std::unique_ptr<Stream> s, size_t left) : ForwardingStream(std::move(s)), left_(left) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (left_ == 0) {
      close();
      return Error(kErrClosed);
    }
    if (buf.size() > left_) buf = buf.first(left_);
    auto n = ForwardingStream::read(buf);
    if (n) left_ -= n.value();
    return n;
  }

 private:
  size_t left_;
};

// The link breaks part-way through many small files: those received whole
// before the break are in place, counted and indexed, the rest are not,
// and no temporary file is left behind.
TEST_F(PullTest, ABreakPartWayLeavesOnlyWholeFilesInPlace) {
  for (int i = 0; i < 100; ++i) put(strf("f%03d", i), std::string(2000, static_cast<char>('a' + i % 26)), now_ - 100);
  scanBoth();
  PullContext c =
      ctxThrough([](std::unique_ptr<Stream> s) { return std::make_unique<BreakingStream>(std::move(s), 60 << 10); });
  PullOutcome o = pull(c);
  ASSERT_FALSE(o.result.ok());
  EXPECT_TRUE(isConnError(o.result.error())) << o.result.error().message();
  std::vector<std::string> got = tree(puller_.root);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 100u);
  EXPECT_EQ(static_cast<int>(got.size()), o.applied);
  const std::vector<std::string> all = tree(server_.root);
  for (const std::string& e : got) {
    EXPECT_NE(std::find(all.begin(), all.end(), e), all.end()) << e;  // whole, not a temporary copy
  }
  EXPECT_EQ(puller_.f->counts().files, o.applied);
}

// The pull's figures: the work list's files and bytes, counting down to
// nothing left when the pull is done.
TEST_F(PullTest, ProgressCountsDownToNothingLeft) {
  put("a.txt", std::string(1000, 'a'), now_ - 100);
  put("d/b.txt", std::string(70000, 'b'), now_ - 100);
  put("empty", "", now_ - 100);
  scanBoth();
  TransferProgress progress;
  PullContext c = ctx();
  c.progress = &progress;
  std::vector<int64_t> filesLeftSeen;
  c.setStatus = [&](const std::string& s) {
    if (!s.empty()) filesLeftSeen.push_back(progress.figures(Clock::now()).filesLeft);
  };
  ASSERT_TRUE(pull(c).result.ok());
  ProgressFigures f = progress.figures(Clock::now());
  EXPECT_EQ(f.files, 3);
  EXPECT_EQ(f.bytes, 71000);
  EXPECT_EQ(f.filesLeft, 0);
  EXPECT_EQ(f.bytesLeft, 0);
  ASSERT_FALSE(filesLeftSeen.empty());
  EXPECT_EQ(filesLeftSeen.front(), 3);
  EXPECT_TRUE(std::is_sorted(filesLeftSeen.rbegin(), filesLeftSeen.rend()));
}

// Reads at most 64 KiB per millisecond, so a large file takes a while.
class SlowStream : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  Result<size_t> read(std::span<uint8_t> buf) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (buf.size() > (64u << 10)) buf = buf.first(64u << 10);
    return ForwardingStream::read(buf);
  }
};

// Pausing the serving folder part-way through a file closes the stream that
// carries it: the pull ends as after a cut connection, leaves no temporary
// file, and once resumed a new pull brings the whole file.
TEST_F(PullTest, PausingTheServedFolderCutsItsTransfer) {
  std::string big(32 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  put("big.bin", big, now_ - 100);
  scanBoth();
  TransferProgress progress;
  PullContext c = ctxThrough([](std::unique_ptr<Stream> s) { return std::make_unique<SlowStream>(std::move(s)); });
  c.progress = &progress;
  std::atomic<bool> done{false};
  std::thread pauser([&] {
    // Once some bytes came, but long before all of them.
    auto started = [&] {
      ProgressFigures f = progress.figures(Clock::now());
      return f.files == 1 && f.bytesLeft < int64_t(big.size()) - (1 << 20);
    };
    while (!done && !started()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_.f->setPaused(true);
  });
  PullOutcome o = pull(c);
  done = true;
  pauser.join();
  ASSERT_FALSE(o.result.ok());
  EXPECT_TRUE(isConnError(o.result.error())) << o.result.error().message();
  EXPECT_TRUE(tree(puller_.root).empty());  // no temporary, no part of the file
  // While paused, the folder is not served at all.
  EXPECT_FALSE(server_.f->addStream(nullptr));
  server_.f->setPaused(false);
  PullOutcome again = pull(ctx());
  ASSERT_TRUE(again.result.ok()) << again.result.error().message();
  EXPECT_EQ(readFile(joinPath(puller_.root, "big.bin")).value(), big);
}

TEST_F(PullTest, AStreamThatCannotBeOpenedFailsThePull) {
  puller_.f->scan();
  PullContext c = ctx();
  c.openStream = []() -> Result<std::unique_ptr<Stream>> { return Error(kErrTimeout); };
  EXPECT_TRUE(pull(c).result.error().is(kErrTimeout));
}

}  // namespace
}  // namespace qlm
