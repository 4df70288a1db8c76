// Applying peers' changes on disk: what is kept, what goes to the trash,
// and what is refused.
#include "core/sync/apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/codec.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/sync/folder_state.h"
#include "core/sync/names.h"
#include "core/sync/trash.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/sync/deep_tree.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

// The folder under test is opened as kMe, while entries built by fileFrom name kPeer as their
// origin, so a test can tell a version made here from one that arrived.
const char kMe[] = "aaaaaaaaaaaaaaaa";
const char kPeer[] = "bbbbbbbbbbbbbbbb";
// Entries hold dates in nanoseconds and the tests count in seconds, so dates put into an Entry are
// multiplied by this.
constexpr int64_t kSec = 1'000'000'000;

// A body of the given bytes, which it keeps.
class Bytes : public FileBody {
 public:
  explicit Bytes(std::string s) : s_(std::move(s)) {}
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Result<size_t> read(std::span<uint8_t> out) override { return body_.read(out); }

 private:
  // Must stay declared before body_: members are initialised in declaration order, and body_ is
  // built from this string.
  const std::string s_;
  MemoryBody body_{s_};
};

class ApplyTest : public ::testing::Test {
 protected:
  // The data directory and the synced folder are siblings, so the trash under data_ lies outside
  // what a scan of root_ sees. The folder starts empty and unscanned. A test that puts files there
  // calls scan() itself to get them recorded as versions made here.
  void SetUp() override {
    data_ = tmp_.sub("data");
    root_ = tmp_.sub("Docs");
    ASSERT_TRUE(mkdirAll(data_, 0700).ok());
    ASSERT_TRUE(mkdirAll(root_, 0755).ok());
    f_ = FolderState::newFolderState(
             data_, kMe, [] {}, Folder{"f1", "Docs", root_, ""})
             .value();
  }
  // Sets the date after writing, since the write itself leaves the current time on the file, and
  // these dates decide which side wins. The ASSERT checks end only this helper when they fail; the
  // calling test runs on.
  void put(const std::string& rel, const std::string& content, int64_t mtimeSec) {
    std::string p = joinPath(root_, rel);
    ASSERT_TRUE(mkdirAll(dirName(p), 0755).ok());
    ASSERT_TRUE(writeFileAtomic(p, content, 0644).ok());
    struct timespec ts[2] = {{mtimeSec, 0}, {mtimeSec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  // Reads the recorded entry, not the disk, with the folder's lock held. The lambda opts out of
  // thread safety analysis because the analysis does not see that withLock already holds the lock
  // while it runs. A path that was never recorded gives nullopt.
  std::optional<Entry> entry(const std::string& rel) {
    return f_->withLock([&]() NO_THREAD_SAFETY_ANALYSIS { return f_->entryLocked(rel); });
  }
  // Builds a live file entry with base 0, so for dates after 1970 its order is simply its date.
  // The size should equal the length of the body sent with it.
  Entry fileFrom(const std::string& origin, int64_t mtimeSec, int64_t size) {
    return Entry{size, mtimeSec * kSec, false, false, origin, 0};
  }
  // Counts the copies listed under data_, whichever folder they came from; the clock test below
  // reads the trash of a second folder through the same listing.
  size_t trashCount() { return listRecovered(data_, {}).size(); }

  testing::TempDir tmp_;
  std::string data_, root_;
  std::shared_ptr<FolderState> f_;
  // Read once per test, so offsets such as now_ - 5 and now_ - 15 stay exactly ten seconds apart
  // however long the test runs.
  const int64_t now_ = ::time(nullptr);
};

// A body that hands out at most `piece` bytes per read.
class Pieces : public Bytes {
 public:
  Pieces(std::string s, size_t piece) : Bytes(std::move(s)), piece_(piece) {}
  // Narrows the caller's buffer before passing it on, so a reader that takes one read for the
  // whole body, or expects full buffers, would come up short.
  Result<size_t> read(std::span<uint8_t> out) override { return Bytes::read(out.first(std::min(out.size(), piece_))); }

 private:
  size_t piece_;
};

TEST_F(ApplyTest, LargeFileArrivingInUnevenPiecesIsPlacedWhole) {
  // Larger than the steps in which a received file is handed to the disk,
  // in pieces that straddle them.
  std::string content(20 * 1024 * 1024 + 123, '\0');
  // The pattern repeats only every 8192 bytes, and 1,000,003 is not a multiple of that, so full
  // pieces written in the wrong order would show in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  Pieces body(content, 1'000'003);
  // Read in full pieces, the 20,971,643 bytes come as 20 pieces of 1,000,003 and a last one of
  // 971,583.
  ASSERT_TRUE(receive(*f_, "big.bin", body, fileFrom(kPeer, now_ - 30, static_cast<int64_t>(content.size()))).ok());
  EXPECT_EQ(readFile(joinPath(root_, "big.bin")).value(), content);
  EXPECT_EQ(entry("big.bin")->Size, static_cast<int64_t>(content.size()));
}

TEST_F(ApplyTest, LocalEditNewerThanThePeersVersionSurvives) {
  put("n.txt", "mine", now_ - 5);
  f_->scan();
  Bytes body("theirs");
  // The peer's file is ten seconds older than the local one, so it is not wanted. Declining it
  // counts as success, not as an error, and since nothing is replaced nothing goes to the trash.
  ASSERT_TRUE(receive(*f_, "n.txt", body, fileFrom(kPeer, now_ - 15, 6)).ok());
  EXPECT_EQ(readFile(joinPath(root_, "n.txt")).value(), "mine");
  EXPECT_EQ(trashCount(), 0u);
}

TEST_F(ApplyTest, ReplacingAVersionMadeHereKeepsItInTheTrash) {
  put("mine.txt", "local", now_ - 100);
  f_->scan();
  Bytes b1("newer");
  // Dated 90 seconds after the local file, so it wins. The old content must be in the trash as
  // well as the new content in place, because this computer made it.
  ASSERT_TRUE(receive(*f_, "mine.txt", b1, fileFrom(kPeer, now_ - 10, 5)).ok());
  EXPECT_EQ(readFile(joinPath(root_, "mine.txt")).value(), "newer");
  auto list = listRecovered(data_, {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(readFile(list[0].CopyPath).value(), "local");
  // The record now names the peer as origin, and this is what the second replacement depends on.
  EXPECT_EQ(entry("mine.txt")->Origin, kPeer);
  // That version came from a peer: replacing it needs no copy.
  Bytes b2("newest");
  ASSERT_TRUE(receive(*f_, "mine.txt", b2, fileFrom(kPeer, now_ - 5, 6)).ok());
  EXPECT_EQ(trashCount(), 1u);
  EXPECT_EQ(readFile(joinPath(root_, "mine.txt")).value(), "newest");
}

TEST_F(ApplyTest, FailedTrashMoveKeepsTheLocalFile) {
  put("keep.txt", "precious", now_ - 100);
  f_->scan();
  // A plain file where the trash directory belongs makes every move into the trash fail.
  ASSERT_TRUE(writeFileAtomic(joinPath(data_, "trash"), "not a directory").ok());
  Bytes body("other");
  // The peer's version is newer and would normally replace the local one, but without a trash copy
  // the replacement has to be abandoned as a whole.
  Status st = receive(*f_, "keep.txt", body, fileFrom(kPeer, now_ - 10, 5));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(readFile(joinPath(root_, "keep.txt")).value(), "precious");
  // Temporaries are made inside the synced folder, so a failed receive must also clear up its own;
  // one left behind would show here.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().rfind(".qlmplus-tmp-", 0), std::string::npos);
  }
  // A deletion follows the same rule: if the file cannot be moved to the trash it stays where it
  // is, and the caller gets an error.
  EXPECT_FALSE(applyDelete(*f_, "keep.txt", Entry{0, now_ * kSec, true, false, kPeer, 0}).ok());
  EXPECT_TRUE(fs::exists(joinPath(root_, "keep.txt")));
}

TEST_F(ApplyTest, TemporaryGoneBeforePlacingLeavesTheVersionMadeHereInPlace) {
  // The temporary copy vanishes between its download and its placing (a
  // sweep of stale temporaries, the user): the version made here must
  // neither go to the trash nor leave its path empty, or the next scan
  // would record a deletion that spreads everywhere.
  put("keep.txt", "precious", now_ - 100);
  f_->scan();
  Bytes body("other");
  // Download and placing are called separately here so that the test can act between them.
  auto r = receiveToTemp(*f_, "keep.txt", body, fileFrom(kPeer, now_ - 10, 5));
  ASSERT_TRUE(r.ok());
  for (const auto& e : fs::directory_iterator(root_)) {
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    if (e.path().filename().string().rfind(".qlmplus-tmp-", 0) == 0) fs::remove(e.path());
  }
  // Placing has to notice the missing temporary before it moves the local file away; in the other
  // order the path would be left empty.
  EXPECT_FALSE(placeReceived(*f_, *r.value(), nullptr).ok());
  EXPECT_EQ(readFile(joinPath(root_, "keep.txt")).value(), "precious");
  EXPECT_EQ(trashCount(), 0u);
  // Scanning again shows what peers would be told: the entry is still live.
  f_->scan();
  EXPECT_FALSE(entry("keep.txt")->Deleted);
}

TEST_F(ApplyTest, DeletionsGoToTheTrashAndSpareDirectoriesStillInUse) {
  put("d/unsynced.txt", "u", now_ - 100);
  put("x.txt", "x", now_ - 100);
  f_->scan();
  Entry gone{0, now_ * kSec, true, false, kPeer, 0};
  // The tombstone is dated now and the file 100 seconds ago, so the deletion wins; the file was
  // made here, so a copy is kept.
  ASSERT_TRUE(applyDelete(*f_, "x.txt", gone).ok());
  EXPECT_FALSE(fs::exists(joinPath(root_, "x.txt")));
  EXPECT_EQ(trashCount(), 1u);
  EXPECT_TRUE(entry("x.txt")->Deleted);
  Entry dirGone{0, now_ * kSec, true, true, kPeer, 0};
  // The directory still holds a file, so it stays and its entry stays live. The call reports
  // success all the same: sparing a directory in use is a normal outcome.
  ASSERT_TRUE(applyDelete(*f_, "d", dirGone).ok());
  EXPECT_TRUE(fs::exists(joinPath(root_, "d/unsynced.txt")));
  EXPECT_FALSE(entry("d")->Deleted);
  // A deletion older than an edit made here is not applied.
  put("late.txt", "edited", now_ - 1);
  f_->scan();
  // The tombstone is 29 seconds older than the edit. As with a declined file, the call succeeds
  // without touching the disk.
  ASSERT_TRUE(applyDelete(*f_, "late.txt", Entry{0, (now_ - 30) * kSec, true, false, kPeer, 0}).ok());
  EXPECT_TRUE(fs::exists(joinPath(root_, "late.txt")));
}

// A computer whose clock is set apart names its trash copies by its own
// clock, the one its pruning reads, for deletions and replacements alike.
TEST_F(ApplyTest, TrashStampsFollowTheFolderClock) {
  // Three days is far more than a test run can take, so a stamp read from the real clock could not
  // pass for one from the folder's clock.
  const int64_t ahead = now_ + 3 * 24 * 3600;
  FolderOptions o;
  o.clock = [ahead] { return ahead * kSec; };
  // A second folder with its own id shares data_, so its trash copies appear in the same listing.
  // Its clock stands still at `ahead`.
  auto f = FolderState::newFolderState(
               data_, kMe, [] {}, Folder{"f2", "Skewed", tmp_.sub("Skewed"), ""}, o)
               .value();
  ASSERT_TRUE(mkdirAll(f->path(), 0755).ok());
  for (const char* rel : {"gone.txt", "replaced.txt"}) {
    ASSERT_TRUE(writeFileAtomic(joinPath(f->path(), rel), "mine", 0644).ok());
    struct timespec ts[2] = {{now_ - 100, 0}, {now_ - 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, joinPath(f->path(), rel).c_str(), ts, 0), 0);
  }
  f->scan();
  ASSERT_TRUE(applyDelete(*f, "gone.txt", Entry{0, ahead * kSec, true, false, kPeer, 0}).ok());
  Bytes body("theirs");
  // Dated ten seconds past the folder's clock, so a stamp taken from the peer's date would differ
  // from the expected one.
  ASSERT_TRUE(receive(*f, "replaced.txt", body, fileFrom(kPeer, ahead + 10, 6)).ok());
  auto list = listRecovered(data_, {});
  ASSERT_EQ(list.size(), 2u);
  // When is in milliseconds, so dividing by 1000 gives seconds. Equality is exact because the
  // clock does not move.
  for (const RecoveredFile& r : list) EXPECT_EQ(r.When / 1000, ahead) << r.Rel;
}

TEST_F(ApplyTest, PathsThroughLinksOrIntoNeverSyncedPlacesAreRefused) {
  const std::string outside = tmp_.sub("outside");
  ASSERT_TRUE(mkdirAll(outside, 0755).ok());
  ASSERT_TRUE(writeFileAtomic(joinPath(outside, "victim"), "v", 0644).ok());
  // The link points to a directory outside the folder, so any change made through it would reach
  // files that are not synced.
  ASSERT_EQ(::symlink(outside.c_str(), joinPath(root_, "link").c_str()), 0);
  f_->scan();
  Bytes b1("evil");
  EXPECT_FALSE(receive(*f_, "link/victim", b1, fileFrom(kPeer, now_, 4)).ok());
  Bytes b2("evil");
  // Refused although nothing exists at that path: it is the link among the parents that counts,
  // not the target.
  EXPECT_FALSE(receive(*f_, "link/new", b2, fileFrom(kPeer, now_, 4)).ok());
  // A deletion through the link is left alone (logged, not recorded).
  EXPECT_TRUE(applyDelete(*f_, "link/victim", Entry{0, now_ * kSec, true, false, kPeer, 0}).ok());
  EXPECT_FALSE(entry("link/victim").has_value());
  EXPECT_FALSE(applyDir(*f_, "link/sub", Entry{0, now_ * kSec, false, true, kPeer, 0}).ok());
  EXPECT_EQ(readFile(joinPath(outside, "victim")).value(), "v");
  EXPECT_FALSE(fs::exists(joinPath(outside, "new")));
  EXPECT_FALSE(fs::exists(joinPath(outside, "sub")));
  // Covers version control and package directories at the top and deeper down, names of temporary
  // and partial files, a climb out of the folder, and a line break in a name.
  for (const char* bad : {".git/config", "a/.git/hooks/pre-commit", "node_modules/x", ".qlmplus-tmp-0123456789ab",
                          "x.part", "../x", "a\nb"}) {
    Bytes b("x");
    Status st = receive(*f_, bad, b, fileFrom(kPeer, now_, 1));
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().message(), "bad file header") << bad;
    EXPECT_EQ(applyDelete(*f_, bad, Entry{0, now_ * kSec, true, false, kPeer, 0}).error().message(), "bad path");
  }
  // Refusal must come before parent directories are made, or an empty .git would be left behind.
  EXPECT_FALSE(fs::exists(joinPath(root_, ".git")));
}

TEST_F(ApplyTest, BadHeadersAndDirectoriesInTheWay) {
  Bytes b("");
  // The size in the header alone decides here: one byte over the limit and a negative size are
  // refused whatever the body holds.
  EXPECT_EQ(receive(*f_, "big", b, fileFrom(kPeer, now_, kMaxFileSize + 1)).error().message(), "bad file header");
  EXPECT_EQ(receive(*f_, "neg", b, fileFrom(kPeer, now_, -1)).error().message(), "bad file header");
  ASSERT_TRUE(mkdirAll(joinPath(root_, "dir"), 0755).ok());
  f_->scan();
  Bytes b2("x");
  EXPECT_EQ(receive(*f_, "dir", b2, fileFrom(kPeer, now_, 1)).error().message(),
            "a folder with that name is in the way");
  // Neither `new` nor `deep` exists, so applyDir has to make the missing parent too.
  ASSERT_TRUE(applyDir(*f_, "new/deep", Entry{0, now_ * kSec, false, true, kPeer, 0}).ok());
  EXPECT_TRUE(fs::is_directory(joinPath(root_, "new/deep")));
}

TEST_F(ApplyTest, EmptiedFolderTakesDeletionsButNoNewFiles) {
  put("a.txt", "a", now_ - 100);
  put("b.txt", "b", now_ - 100);
  f_->scan();
  fs::remove(joinPath(root_, "a.txt"));
  fs::remove(joinPath(root_, "b.txt"));
  // This scan finds every known file gone, which puts the folder in the state that refuses new
  // files.
  f_->scan();
  Bytes body("new");
  Status st = receive(*f_, "c.txt", body, fileFrom(kPeer, now_, 3));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "this folder is empty on this device, so nothing is copied into it");
  // Succeeds although the file is already gone from disk, and the entry ends as deleted.
  EXPECT_TRUE(applyDelete(*f_, "a.txt", Entry{0, now_ * kSec, true, false, kPeer, 0}).ok());
  EXPECT_TRUE(entry("a.txt")->Deleted);
}

// A peer's path deeper or longer than a scan records is refused before
// anything is made; one at the limits is taken, kept by the next scan,
// and deleted into the trash.
TEST_F(ApplyTest, PeerPathsBeyondTheDepthAndLengthLimitsAreRefusedBeforeAnythingIsMade) {
  // A destructor does the cleaning, so it also runs when an ASSERT leaves the test early, and
  // before the fixture's temporary directory goes. The trash is included because the deleted long
  // path ends up there.
  struct Remove {
    std::vector<std::string> trees;
    ~Remove() {
      for (const std::string& t : trees) testing::removeTree(t);
    }
  } cleanup{{joinPath(root_, "d"), joinPath(root_, std::string(200, 'x')), joinPath(data_, "trash")}};
  // One level too deep, far too deep (8000 one-letter names, 15,999 bytes), and one byte too long.
  for (const std::string& bad : {testing::nestedPath(kMaxPathDepth + 1, "d"), testing::nestedPath(8000, "d"),
                                 testing::pathOfBytes(kMaxPathBytes + 1)}) {
    SCOPED_TRACE(std::to_string(bad.size()) + " bytes");
    Bytes b("x");
    EXPECT_EQ(receive(*f_, bad, b, fileFrom(kPeer, now_, 1)).error().message(), "bad file header");
    // checkReceivable must give the same answer as receive, though it is given no body.
    EXPECT_EQ(checkReceivable(*f_, bad).error().message(), "bad file header");
    EXPECT_EQ(applyDir(*f_, bad, Entry{0, now_ * kSec, false, true, kPeer, 0}).error().message(), "bad path");
    EXPECT_EQ(applyDelete(*f_, bad, Entry{0, now_ * kSec, true, false, kPeer, 0}).error().message(), "bad path");
  }
  // Not even the first directories of a refused path may remain.
  EXPECT_TRUE(fs::is_empty(root_));

  const std::string deepest = testing::nestedPath(kMaxPathDepth, "d");
  const std::string longest = testing::pathOfBytes(kMaxPathBytes);
  for (const std::string& ok : {deepest, longest}) {
    Bytes b("ok");
    ASSERT_TRUE(receive(*f_, ok, b, fileFrom(kPeer, now_ - 100, 2)).ok()) << ok.size();
    EXPECT_TRUE(f_->look(ok).exists);
  }
  f_->scan();
  // Both files at the limits are counted, so the scan's limits agree with those used for
  // receiving.
  EXPECT_EQ(f_->counts().files, 2);
  EXPECT_EQ(entry(deepest)->Size, 2);
  EXPECT_EQ(entry(longest)->Size, 2);
  EXPECT_EQ(f_->problem(), "");

  // Dated after the received file, so the deletion applies; the listing must then give back the
  // full original path.
  ASSERT_TRUE(applyDelete(*f_, longest, Entry{0, (now_ + 5) * kSec, true, false, kPeer, 0}).ok());
  EXPECT_FALSE(f_->look(longest).exists);
  auto copies = listRecovered(data_, {});
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].Rel, longest);
}

}  // namespace
}  // namespace qlm
