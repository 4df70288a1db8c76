// The sync conversation and the apply steps over a real socket pair, between
// a serving folder and a pulling folder on disk.
#include "core/sync/sync_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/base/codec.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/link/msg.h"
#include "core/sync/folder_state.h"
#include "core/sync/trash.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/link/alloc_meter.h"

// Expanded at file scope, outside the namespaces. The bounded-memory test below takes its figures
// from this meter, and skips itself when allocMeterWorks() says it is not active.
QLM_DEFINE_ALLOC_METER

namespace qlm {
namespace {

namespace fs = std::filesystem;

// The server's ID is also the Origin that a pulled entry has to carry on the pulling side.
const char kServer[] = "aaaaaaaaaaaaaaaa";
const char kPuller[] = "bbbbbbbbbbbbbbbb";

// One computer's half of a sync: a data directory and a synced root, kept apart from other sides
// in the same temporary directory by the name prefix. Each side calls its folder "f1", so a
// request for that ID means the matching folder on the other side.
struct Side {
  Side(const testing::TempDir& t, const std::string& name, const std::string& me) {
    data = t.sub(name + "-data");
    root = t.sub(name + "-Docs");
    EXPECT_TRUE(mkdirAll(data, 0700).ok());
    EXPECT_TRUE(mkdirAll(root, 0755).ok());
    folder = FolderState::newFolderState(
                 data, me, [] {}, Folder{"f1", "Docs", root, ""})
                 .value();
  }
  // Changes the disk only: the folder's index learns of the file at its next scan(). The
  // modification time is set back by ageSeconds, after the write, since writing would set it to
  // the present again.
  void put(const std::string& rel, const std::string& content, int64_t ageSeconds = 60) {
    std::string p = joinPath(root, rel);
    ASSERT_TRUE(mkdirAll(dirName(p), 0755).ok());
    ASSERT_TRUE(writeFileAtomic(p, content, 0644).ok());
    struct timespec ts[2] = {{::time(nullptr) - ageSeconds, 0}, {::time(nullptr) - ageSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  std::string data, root;
  std::shared_ptr<FolderState> folder;
};

// A serving folder behind serveSync and a pulling session on a socket pair.
class SyncTest : public ::testing::Test {
 protected:
  // The scan puts the three files into the index. A test that changes the disk afterwards has an
  // index that is out of date until it scans again, and some tests rely on that.
  void SetUp() override {
    server_.put("a.txt", "alpha");
    server_.put("d/b.txt", "bravo");
    server_.put("empty", "");
    server_.folder->scan();
  }
  void TearDown() override { stopServer(); }
  // Left to each test to call, so that it can change the server's disk first. The session does not
  // call open() here: serveSync runs directly and expects requests, not the opening message. An ID
  // other than "f1" gives it a null folder.
  void startServer() {
    auto pair = streamPair().value();
    serverEnd_ = std::move(pair.first);
    pullerEnd_ = std::move(pair.second);
    serving_ = std::thread([this] {
      serveSync(*serverEnd_, [this](const std::string& id) { return id == "f1" ? server_.folder : nullptr; });
      serverEnd_->close();
    });
    session_ = std::make_unique<SyncSession>(*pullerEnd_, kServer);
  }
  // The session is closed before the join because serveSync returns only once its stream ends;
  // joining first would wait forever. Both checks let this run twice, or in a test that never
  // started a server.
  void stopServer() {
    if (session_) session_->close();
    if (serving_.joinable()) serving_.join();
  }
  // The pull's receiver: apply the file to the pulling folder.
  SyncSession::Receiver into(std::shared_ptr<FolderState> f, const std::string& rel, const Entry& idx) {
    // Size and modification time come from the header sent with the bytes, Origin and Base from
    // the index entry. The captures are copies, so the receiver does not depend on the caller's
    // arguments.
    return [f, rel, idx](const FileHeader& h, FileBody& body) {
      Entry e{h.size, h.mtime, false, false, idx.Origin, idx.Base};
      return receive(*f, rel, body, e);
    };
  }
  // Asks for the index afresh each time, so a pull after a rescan on the server works with the new
  // entry. A path the index lacks fails here without a file request.
  Status pull(const std::string& rel) {
    auto idx = session_->getIndex("f1");
    if (!idx) return idx.error();
    auto e = idx->get(rel);
    if (!e) return Error("not in the index");
    return session_->getFile("f1", rel, into(puller_.folder, rel, *e));
  }
  // Searches the whole tree, since a temporary file may lie in a subdirectory. rfind with position
  // 0 tests for a prefix.
  bool tempLeft(const std::string& root) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename().string().rfind(".qlmplus-tmp-", 0) == 0) return true;
    }
    return false;
  }

  // The order matters: the sides are built inside tmp_, and the session refers to *pullerEnd_, so
  // each is declared after what it uses and destroyed before it.
  testing::TempDir tmp_;
  Side server_{tmp_, "server", kServer};
  Side puller_{tmp_, "puller", kPuller};
  std::unique_ptr<FdStream> serverEnd_, pullerEnd_;
  std::unique_ptr<SyncSession> session_;
  std::thread serving_;
};

// All three pulls share one session, so a request that follows a body also shows that the body was
// read to its exact end.
TEST_F(SyncTest, PullsFilesIncludingAnEmptyOne) {
  // The opening message, as the stream dispatcher reads it before serving.
  {
    auto pair = streamPair().value();
    SyncSession s(*pair.first, kServer);
    ASSERT_TRUE(s.open().ok());
    EXPECT_EQ(readMsg(*pair.second).value().Kind, "sync");
  }
  startServer();
  for (const char* rel : {"a.txt", "d/b.txt", "empty"}) {
    Status st = pull(rel);
    ASSERT_TRUE(st.ok()) << rel << ": " << st.error().message();
  }
  EXPECT_EQ(readFile(joinPath(puller_.root, "d/b.txt")).value(), "bravo");
  EXPECT_EQ(readFile(joinPath(puller_.root, "empty")).value(), "");
  // entryLocked needs the folder's lock, which withLock holds around the call. The static analysis
  // checks a lambda as a function of its own and cannot see that, hence the annotation.
  auto e = puller_.folder->withLock([&]() NO_THREAD_SAFETY_ANALYSIS { return puller_.folder->entryLocked("a.txt"); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Origin, kServer);  // the version keeps the computer it came from
  EXPECT_FALSE(tempLeft(puller_.root));
}

TEST_F(SyncTest, ServerErrorTexts) {
  server_.put("gone.txt", "x");
  server_.folder->scan();
  fs::remove(joinPath(server_.root, "gone.txt"));
  // symlink() fails if the name is taken, so the link is made beside the file and renamed over it.
  // The index still lists d/b.txt as a file, so that request gets past the lookup and fails at
  // reading.
  ASSERT_EQ(::symlink("/etc/hostname", joinPath(server_.root, "d/b.txt.new").c_str()), 0);
  fs::rename(joinPath(server_.root, "d/b.txt.new"), joinPath(server_.root, "d/b.txt"));
  startServer();
  auto nothing = [](const FileHeader&, FileBody&) -> Status { return {}; };
  EXPECT_EQ(session_->getIndex("nope").error().message(), "unknown folder");
  struct Case {
    const char* folder;
    const char* path;
    const char* err;
  } cases[] = {
      {"nope", "a.txt", "unknown file"}, {"f1", "../a.txt", "unknown file"},    {"f1", "missing", "no such file"},
      {"f1", "d", "no such file"},       {"f1", "d/b.txt", "cannot read file"},  // replaced by a link
  };
  // The refusals follow one another on one session, so each also shows that an error reply leaves
  // the stream usable for the next request.
  for (const auto& c : cases) {
    Status st = session_->getFile(c.folder, c.path, nothing);
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.error().message(), c.err) << c.path;
  }
  // Written past the session, straight to its stream. That works because no reply is outstanding,
  // so the next message read is the answer to this one.
  Msg zap;
  zap.T = "zap";
  ASSERT_TRUE(writeMsg(*pullerEnd_, zap).ok());
  EXPECT_EQ(readMsg(*pullerEnd_).value().Err, "unknown request");
}

TEST_F(SyncTest, EmptyIndexHasNoFilesKey) {
  Side bare(tmp_, "bare", kServer);
  bare.folder->scan();
  auto pair = streamPair().value();
  std::thread t([&] { serveSync(*pair.first, [&](const std::string&) { return bare.folder; }); });
  Msg req;
  req.T = "index";
  req.F = "f1";
  ASSERT_TRUE(writeMsg(*pair.second, req).ok());
  // The raw frame is compared, which fixes the form on the wire; the session must then take the
  // missing key for an empty index, not an error.
  EXPECT_EQ(readFrame(*pair.second).value(), R"({"t":"index"})");
  SyncSession s(*pair.second, kServer);
  EXPECT_TRUE(s.getIndex("f1").value().empty());
  s.close();
  t.join();
}

// The folder is started here because the test waits for it to rescan by itself. The first scan has
// to finish before the index is fetched, or a.txt might not be in it.
TEST_F(SyncTest, FileChangedAfterTheScanIsRefusedAndRescanned) {
  server_.folder->start();
  ASSERT_TRUE(server_.folder->scanned().wait(std::chrono::seconds(30)));
  startServer();
  auto idx = session_->getIndex("f1").value();
  {
    // Appending takes a.txt from 5 bytes to 7 while the index still says 5.
    int fd = ::open(joinPath(server_.root, "a.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "!!", 2), 2);
    ::close(fd);
  }
  Status st = session_->getFile("f1", "a.txt", into(puller_.folder, "a.txt", *idx.get("a.txt")));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "file changed, try again");
  // The serving computer looks at the folder again on its own.
  std::optional<Entry> e;
  // Polls for up to 300 × 50 ms, 15 seconds, and stops as soon as the new size is recorded.
  for (int i = 0; i < 300; ++i) {
    e = server_.folder->withLock([&]() NO_THREAD_SAFETY_ANALYSIS { return server_.folder->entryLocked("a.txt"); });
    if (e && e->Size == 7) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(e->Size, 7);
  EXPECT_TRUE(pull("a.txt").ok());  // the retry succeeds
  EXPECT_EQ(readFile(joinPath(puller_.root, "a.txt")).value(), "alpha!!");
  // The serving thread uses the folder, so it is ended before the folder is stopped and joined.
  stopServer();
  server_.folder->stop();
  server_.folder->join();
}

TEST_F(SyncTest, StreamCutInTheBodyLeavesNoTemporaryFile) {
  auto pair = streamPair().value();
  std::thread fake([&] {
    // A server that announces 1000 bytes and dies after 10.
    ASSERT_TRUE(readMsg(*pair.first).ok());
    // The header promises 1000 bytes, so 990 are still owed when the stream closes.
    Msg hdr;
    hdr.T = "file";
    hdr.Size = 1000;
    hdr.MTime = 1;
    ASSERT_TRUE(writeMsg(*pair.first, hdr).ok());
    ASSERT_TRUE(pair.first->write(asBytes("0123456789")).ok());
    pair.first->close();
  });
  SyncSession s(*pair.second, kServer);
  Status st = s.getFile("f1", "cut.bin", into(puller_.folder, "cut.bin", Entry{}));
  fake.join();
  ASSERT_FALSE(st.ok());
  // Callers depend on this prefix: isConnError counts a message such as "a.txt: transfer: short
  // read" as a connection error.
  EXPECT_EQ(st.error().message().rfind("transfer: ", 0), 0u) << st.error().message();
  EXPECT_FALSE(fs::exists(joinPath(puller_.root, "cut.bin")));
  EXPECT_FALSE(tempLeft(puller_.root));
}

// Index replies of other shapes than the usual one go through the general
// message reader and then the index decoder on the index's own text; a
// hostile one is refused or decoded without a tree much bigger than itself.
TEST_F(SyncTest, IndexRepliesOfAnyShapeAreDecodedWithinBoundedMemory) {
  if (!testing::allocMeterWorks()) GTEST_SKIP() << "the allocation meter is not active";
  // 200,001 empty objects in about 600 KB of text: cheap to send, but costly for a reader that
  // builds a node for each.
  std::string empties = "[{}";
  for (int i = 0; i < 200'000; ++i) empties += ",{}";
  empties += "]";
  struct Case {
    const char* name;
    std::string reply;
    const char* wantError;  // nullptr: decodes to `entries`
    size_t entries;
  };
  const Case cases[] = {
      {"files first", R"({"files":{"a.txt":{"s":5,"m":1},"b":{"d":true}},"t":"index"})", nullptr, 2},
      {"objects under an unknown key", R"({"x":)" + empties + R"(,"t":"index","files":{"a":{"s":1}}})", nullptr, 1},
      {"files as a list", R"({"files":)" + empties + R"(,"t":"index"})", "cannot unmarshal array", 0},
      {"state as a list", R"({"state":)" + empties + R"(,"t":"index"})", "a state must be an object", 0},
      {"an error", R"({"err":"unknown folder","t":"err"})", "unknown folder", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = streamPair().value();
    std::thread fake([&] {
      ASSERT_TRUE(readMsg(*pair.first).ok());
      ASSERT_TRUE(writeFrame(*pair.first, c.reply).ok());
    });
    const int64_t before = testing::resetAllocPeak();
    SyncSession s(*pair.second, kServer);
    auto idx = s.getIndex("f1");
    fake.join();
    // For the replies of about 600 KB the limit is some 2.4 MB plus 1 MiB, or about 17 bytes for
    // each empty object, too little for a tree of them.
    EXPECT_LT(testing::allocPeak() - before, 4 * static_cast<int64_t>(c.reply.size()) + (1 << 20));
    if (c.wantError) {
      ASSERT_FALSE(idx.ok());
      EXPECT_NE(idx.error().message().find(c.wantError), std::string::npos) << idx.error().message();
    } else {
      ASSERT_TRUE(idx.ok()) << idx.error().message();
      EXPECT_EQ(idx->size(), c.entries);
    }
  }
}

}  // namespace
}  // namespace qlm
