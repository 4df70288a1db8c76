// The scan against real situations on the disk: files that come and go,
// folders that vanish, are unmounted, emptied, replaced or unreadable. The
// wall clock of the folder is the test's, so the 2-second rules need no
// sleeping; everything else is the real file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "core/base/text.h"
#include "core/sync/folder_state.h"
#include "core/sync/names.h"
#include "tests/unit/sync/deep_tree.h"
#include "tests/unit/sync/folder_fixture.h"

namespace qlm {
namespace {

using testing::kMe;
using testing::kSec;

class ScanTest : public testing::FolderFixture {
 protected:
  void moveAway(const std::string& rel) {
    ASSERT_EQ(::rename(joinPath(dir, rel).c_str(), tmp.sub("away-" + baseName(rel)).c_str()), 0) << rel;
  }
  Status checkRoot(bool acceptEmptied) {
    return st->withLock([&] { return st->checkRootLocked(acceptEmptied); });
  }
};

TEST_F(ScanTest, RecordsNewAndChangedFilesOnce) {
  write("a.txt", "abc");
  write("sub/b.txt", "hello");
  open();
  scanAfter(1);
  EXPECT_TRUE(st->scanned().fired());
  EXPECT_EQ(entry("a.txt"), (Entry{3, now - 61 * kSec, false, false, kMe, 0}));
  EXPECT_EQ(entry("sub"), (Entry{0, now.load(), false, true, kMe, 0}));
  EXPECT_EQ(st->counts().files, 2);
  EXPECT_EQ(st->counts().bytes, 8);
  EXPECT_EQ(st->gen(), now.load());
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(readFile(data + "/index/f1.json").ok());
  EXPECT_EQ(readFile(data + "/index/f1.root").value(), folderIdentity(dir));

  scanAfter(5);  // nothing changed: same generation, no call
  EXPECT_EQ(st->gen(), now - 5 * kSec);
  EXPECT_EQ(changes, 1);

  write("a.txt", "abcd", now - 30 * kSec);
  scanAfter(1);
  EXPECT_EQ(entry("a.txt")->Size, 4);
  EXPECT_EQ(st->gen(), now.load());
  EXPECT_EQ(changes, 2);
}

TEST_F(ScanTest, FileWrittenJustNowWaitsForTheFollowUpScan) {
  open();
  write("new.txt", "x", now - kSec);
  st->scan();
  EXPECT_FALSE(entry("new.txt"));
  EXPECT_EQ(st->followUp(), 510ms);  // the moment it is 1.5 s old, and a margin
  scanAfter(0.51);
  EXPECT_TRUE(entry("new.txt"));
  EXPECT_EQ(st->followUp(), 0s);
}

// The follow-up comes when the freshest file left for later turns 1.5 s
// old (10 ms margin), never sooner than 50 ms and never later than 2.5 s;
// a path seen missing counts from its first miss to the 2 s deletion wait.
TEST_F(ScanTest, TheFollowUpComesWhenTheFirstItemLeftForLaterCanBeRecorded) {
  struct Case {
    const char* name;
    std::vector<double> ages;  // seconds before the scan each file was modified (< 0: dated ahead)
    double missingFor;         // seconds a path has been missing at the scan (< 0: none)
    Duration want;
  };
  const std::vector<Case> cases = {
      {"saved at the scan", {0}, -1, 1510ms},
      {"after the watcher's quiet period", {0.4}, -1, 1110ms},
      {"a second old", {1.0}, -1, 510ms},
      {"almost old enough", {1.49}, -1, 50ms},
      {"the freshest of several decides", {1.2, 0.3, 1.45}, -1, 1210ms},
      {"old enough: recorded, no follow-up", {1.5}, -1, 0ms},
      {"fresh beside one dated ahead", {1.0, -0.5}, -1, 510ms},
      {"only dated ahead: the back-off", {-0.5}, -1, 2500ms},
      {"missing since this scan", {}, 0, 2010ms},
      {"missing for a second", {}, 1.0, 1010ms},
      {"a miss due before the fresh file", {0.2}, 1.5, 510ms},
  };
  for (const Case& c : cases) {
    testing::TempDir d;
    data = d.sub("data");
    dir = d.sub("folder");
    ASSERT_TRUE(mkdirAll(data, 0700));
    ASSERT_TRUE(mkdirAll(dir, 0755));
    write("keep.txt");  // the folder is never emptied
    if (c.missingFor >= 0) write("gone.txt");
    open();
    st->scan();
    if (c.missingFor >= 0) {
      remove("gone.txt");
      st->scan();  // the first miss
      now += static_cast<int64_t>(c.missingFor * kSec);
    }
    for (size_t i = 0; i < c.ages.size(); ++i) {
      write(strf("f%zu.txt", i), "x", now - static_cast<int64_t>(c.ages[i] * kSec));
    }
    st->scan();
    EXPECT_EQ(st->followUp(), c.want) << c.name;
    st.reset();
  }
}

TEST_F(ScanTest, FutureDatedFilesDoNotKeepTheFolderRescanning) {
  open();
  const int64_t farAhead = now + 365LL * 24 * 3600 * kSec;
  write("far.txt", "x", farAhead);
  st->scan();
  EXPECT_EQ(entry("far.txt")->MTime, farAhead);  // recorded as it is
  EXPECT_EQ(st->followUp(), 0s);
  // A file received from a peer whose clock runs a little ahead: exactly as
  // indexed, so it is not "too fresh" at every scan.
  const int64_t soon = now + kSec;
  st->withLock([&] { st->recordLocked("peer.txt", Entry{1, soon, false, false, "peer", 0}); });
  write("peer.txt", "y", soon);
  scanAfter(0.1);
  EXPECT_EQ(st->followUp(), 0s);
  EXPECT_EQ(entry("peer.txt")->Origin, "peer");
  // Just ahead and not indexed: looked at again, less and less often.
  write("soon.txt", "z", now + 1900 * kSec / 1000);
  scanAfter(0);
  EXPECT_FALSE(entry("soon.txt"));
  EXPECT_EQ(st->followUp(), 2500ms);
  scanAfter(0.1);
  EXPECT_EQ(st->followUp(), 5000ms);
  scanAfter(4);
  EXPECT_TRUE(entry("soon.txt"));
  EXPECT_EQ(st->followUp(), 0s);
}

TEST_F(ScanTest, DeletionIsRecordedAfterTwoSecondsDatedAtTheFirstMiss) {
  write("a.txt");
  write("b.txt");
  open();
  st->scan();
  remove("a.txt");
  scanAfter(1);
  const int64_t firstMiss = now;
  EXPECT_FALSE(entry("a.txt")->Deleted);
  EXPECT_EQ(st->followUp(), 2010ms);
  scanAfter(1.5);
  EXPECT_FALSE(entry("a.txt")->Deleted);
  scanAfter(0.5);
  EXPECT_EQ(entry("a.txt"), (Entry{0, firstMiss, true, false, kMe, 0}));
  EXPECT_FALSE(entry("b.txt")->Deleted);
  EXPECT_EQ(st->counts().files, 1);
  // A file made again with its old date carries the deletion's time.
  write("a.txt", "x", firstMiss - 3600 * kSec);
  scanAfter(1);
  EXPECT_EQ(entry("a.txt"), (Entry{1, firstMiss - 3600 * kSec, false, false, kMe, firstMiss}));
}

TEST_F(ScanTest, FileDeletedAndMadeAgainBeforeTheDeletionCountsIsKept) {
  write("a.txt");
  open();
  st->scan();
  remove("a.txt");
  scanAfter(1);  // seen missing
  write("a.txt", "new", now - 20 * kSec);
  scanAfter(3);
  EXPECT_FALSE(entry("a.txt")->Deleted);
  EXPECT_EQ(entry("a.txt")->Size, 3);
  EXPECT_EQ(st->followUp(), 0s);  // no deletion waiting any more
  EXPECT_EQ(tombstones(), 0);
}

TEST_F(ScanTest, DeletingAllButOneFileRecordsTheDeletions) {
  write("a");
  write("b");
  write("keep");
  open();
  st->scan();
  remove("a");
  remove("b");
  scanAfter(1);
  scanAfter(2);
  EXPECT_EQ(tombstones(), 2);
  EXPECT_EQ(st->problem(), "");
}

TEST_F(ScanTest, FolderWhoseContentsAllMovedAwayIsEmptiedNotDeleted) {
  std::vector<std::string> lines;
  captureLog(lines, "folder is empty");
  write("a.txt");
  write("b.txt");
  write("sub/c.txt");
  open();
  st->scan();
  for (const char* rel : {"a.txt", "b.txt", "sub"}) moveAway(rel);
  for (double t : {1.0, 3.0, 3.0}) scanAfter(t);
  EXPECT_EQ(tombstones(), 0);
  EXPECT_EQ(st->problem(), kProblemEmptied);
  ASSERT_EQ(lines.size(), 1u);  // once, when the problem appeared
  EXPECT_NE(lines[0].find("[Docs] folder is empty but 3 files are indexed; recording no deletions"), std::string::npos);
  Status s = checkRoot(false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "this folder is empty on this device, so nothing is copied into it");
  EXPECT_TRUE(checkRoot(true).ok());  // peers' deletions may still come in
  // Everything back: healthy again.
  for (const char* rel : {"a.txt", "b.txt", "sub"}) {
    ASSERT_EQ(::rename(tmp.sub(std::string("away-") + rel).c_str(), joinPath(dir, rel).c_str()), 0);
  }
  scanAfter(1);
  EXPECT_EQ(st->problem(), "");
  EXPECT_TRUE(checkRoot(false).ok());
  EXPECT_EQ(tombstones(), 0);
}

// The user empties the folder, then copies it back from a backup or
// another device a few files at a time (as `cp -a` does, with the old
// dates). Nothing is taken as deleted while the copy goes on; what it
// never brings back is, once the folder has been left alone for a while.
TEST_F(ScanTest, EmptiedFolderFilledAgainStepByStepLosesOnlyWhatStaysMissing) {
  std::vector<std::string> lines;
  captureLog(lines, "[Docs] ");
  const char* names[] = {"a", "b", "c", "d", "sub/e", "sub/f", "gone1", "sub/gone2"};
  for (const char* rel : names) write(rel, rel);
  open();
  st->scan();
  std::map<std::string, Entry> before;
  for (const char* rel : names) before[rel] = *entry(rel);
  for (const char* rel : {"a", "b", "c", "d", "sub", "gone1"}) moveAway(rel);
  scanAfter(1);
  EXPECT_EQ(st->problem(), kProblemEmptied);

  auto back = [&](const char* rel) {
    ASSERT_EQ(::rename(tmp.sub(std::string("away-") + baseName(rel)).c_str(), joinPath(dir, rel).c_str()), 0) << rel;
  };
  // The copy back, with pauses under 2 seconds between its steps; the
  // directory comes back holding only some of what it held.
  ASSERT_EQ(::unlink(tmp.sub("away-sub/gone2").c_str()), 0);
  struct Step {
    const char* rel;
    double after;
  };
  for (Step s : {Step{"a", 3}, Step{"b", 0.5}, Step{"sub", 1.9}, Step{"c", 1.9}}) {
    back(s.rel);
    scanAfter(s.after);
    EXPECT_EQ(tombstones(), 0) << "after " << s.rel;
    EXPECT_EQ(st->problem(), "") << "after " << s.rel;
    EXPECT_GT(st->followUp(), 0s) << "after " << s.rel;  // looked at again without a change
    EXPECT_TRUE(checkRoot(false).ok());  // files from peers are taken in again
  }
  // Stopped and started again: the refill is still waited for.
  const std::string mark = joinPath(data, "index/f1.refill");
  EXPECT_TRUE(std::filesystem::exists(mark));
  st.reset();
  open();
  scanAfter(1.9);
  EXPECT_EQ(tombstones(), 0);
  scanAfter(1.9);  // nothing new, but not quiet for long enough yet
  EXPECT_EQ(tombstones(), 0);
  write("d", "dd", now - 7200 * kSec);  // copied without its date: a change too
  scanAfter(1.9);
  EXPECT_EQ(tombstones(), 0);
  scanAfter(1.9);
  scanAfter(0.2);  // quiet for 2 seconds: the refill is over
  EXPECT_EQ(tombstones(), 0);
  const int64_t firstMiss = now;
  EXPECT_EQ(st->followUp(), 2010ms);
  scanAfter(2);
  // Only what never came back is deleted, dated when the refill ended.
  EXPECT_EQ(tombstones(), 2);
  for (const char* rel : {"gone1", "sub/gone2"}) EXPECT_EQ(entry(rel), (Entry{0, firstMiss, true, false, kMe, 0})) << rel;
  // The files brought back exactly are the versions they were.
  for (const char* rel : {"a", "b", "c", "sub/e", "sub/f"}) EXPECT_EQ(entry(rel), before[rel]) << rel;
  EXPECT_EQ(entry("d")->Size, 2);
  EXPECT_EQ(st->problem(), "");
  EXPECT_EQ(st->followUp(), 0s);
  EXPECT_FALSE(std::filesystem::exists(mark));

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("folder is empty but 8 files are indexed; recording no deletions"), std::string::npos);
  EXPECT_NE(lines[1].find("the emptied folder is being filled again; recording no deletions until that ends"),
            std::string::npos);
  EXPECT_NE(lines[2].find("the folder was filled again without 2 files; their deletion is recorded unless they "
                          "come back"),
            std::string::npos);
}

// A refill that brings everything back ends at once: a deletion the user
// makes right after counts in the ordinary 2 seconds.
TEST_F(ScanTest, EmptiedFolderFilledAgainWholeIsHealthyAtOnce) {
  write("a");
  write("b");
  open();
  st->scan();
  moveAway("a");
  moveAway("b");
  scanAfter(1);
  EXPECT_EQ(st->problem(), kProblemEmptied);
  for (const char* rel : {"a", "b"}) {
    ASSERT_EQ(::rename(tmp.sub(std::string("away-") + rel).c_str(), joinPath(dir, rel).c_str()), 0);
  }
  scanAfter(1);
  EXPECT_EQ(st->problem(), "");
  EXPECT_EQ(st->followUp(), 0s);
  remove("b");
  scanAfter(1);
  scanAfter(2);
  EXPECT_EQ(tombstones(), 1);
  EXPECT_TRUE(entry("b")->Deleted);
}

TEST_F(ScanTest, OnlyIgnoredFilesLeftCountsAsEmpty) {
  write("a.txt");
  write("b.txt");
  open();
  st->scan();
  remove("a.txt");
  remove("b.txt");
  write(".DS_Store");
  write("~$report.docx");
  scanAfter(1);
  scanAfter(3);
  EXPECT_EQ(st->problem(), kProblemEmptied);
  EXPECT_EQ(tombstones(), 0);
  EXPECT_FALSE(entry(".DS_Store"));
}

TEST_F(ScanTest, MissingFolderRecordsNothingAndComesBackByItself) {
  write("a.txt");
  open();
  st->scan();
  const int c = changes;
  ASSERT_EQ(::rename(dir.c_str(), tmp.sub("elsewhere").c_str()), 0);
  scanAfter(1);
  scanAfter(3);
  EXPECT_EQ(st->problem(), kProblemNotFound);
  EXPECT_EQ(changes, c + 1);  // told once about the problem
  ASSERT_EQ(::rename(tmp.sub("elsewhere").c_str(), dir.c_str()), 0);
  scanAfter(1);
  EXPECT_EQ(st->problem(), "");
  EXPECT_EQ(tombstones(), 0);
  EXPECT_EQ(changes, c + 2);
}

TEST_F(ScanTest, FolderDeletedAndMadeAgainEmptyRecordsNoDeletion) {
  write("a.txt");
  write("sub/b.txt");
  open();
  st->scan();
  std::filesystem::remove_all(dir);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  for (double t : {1.0, 3.0, 3.0}) scanAfter(t);
  EXPECT_EQ(tombstones(), 0);
  // A new inode gives "not this folder"; should the file system hand out
  // the old inode number again, the empty folder is "emptied". Both refuse
  // new files from peers and record no deletion.
  EXPECT_TRUE(st->problem() == kProblemNotThisFolder || st->problem() == kProblemEmptied) << st->problem();
  EXPECT_FALSE(checkRoot(false).ok());
}

TEST_F(ScanTest, FolderReplacedByOneHoldingEverythingIsAccepted) {
  std::vector<std::string> lines;
  captureLog(lines, "replaced");
  write("a.txt", "a", now - 100 * kSec);
  write("sub/b.txt", "b", now - 100 * kSec);
  open();
  st->scan();
  // Copy the folder with its dates, then swap the copy in.
  const std::string copy = tmp.sub("copy");
  write("a.txt", "a", now - 100 * kSec, copy);
  write("sub/b.txt", "b", now - 100 * kSec, copy);
  ASSERT_EQ(::rename(dir.c_str(), tmp.sub("original").c_str()), 0);
  ASSERT_EQ(::rename(copy.c_str(), dir.c_str()), 0);
  scanAfter(1);
  EXPECT_EQ(st->problem(), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Docs] the folder was replaced by one holding everything it had; syncing that one now"),
            std::string::npos);
  EXPECT_EQ(readFile(data + "/index/f1.root").value(), folderIdentity(dir));
  EXPECT_TRUE(checkRoot(false).ok());

  // A copy that lacks one indexed file is not taken for the folder.
  std::vector<std::string> notThis;
  captureLog(notThis, "not the folder that was synced");
  const std::string partial = tmp.sub("partial");
  write("a.txt", "a", now - 100 * kSec, partial);
  ASSERT_EQ(::mkdir((partial + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::rename(dir.c_str(), tmp.sub("second").c_str()), 0);
  ASSERT_EQ(::rename(partial.c_str(), dir.c_str()), 0);
  scanAfter(1);
  scanAfter(3);
  EXPECT_EQ(st->problem(), kProblemNotThisFolder);
  EXPECT_EQ(tombstones(), 0);
  ASSERT_EQ(notThis.size(), 1u);
  EXPECT_NE(notThis[0].find("not treating that as deleting 1 item(s)"), std::string::npos);
}

// The folder's clock is read once per scan, after the folder was looked at
// and before the walk: these tests act on the disk or the folder there.
TEST_F(ScanTest, FolderSwappedDuringTheWalkRecordsNoDeletion) {
  write("a.txt");
  write("b.txt");
  open();
  st->scan();
  const std::string other = tmp.sub("other");
  write("new.txt", "x", 0, other);
  bool swap = false;
  FolderOptions o;
  o.clock = [&] {
    if (swap) {
      swap = false;
      EXPECT_EQ(::rename(dir.c_str(), tmp.sub("before").c_str()), 0);
      EXPECT_EQ(::rename(other.c_str(), dir.c_str()), 0);
    }
    return now.load();
  };
  st = FolderState::newFolderState(data, testing::kMe, {}, Folder{"f1", "Docs", dir, ""}, o).value();
  swap = true;
  scanAfter(3);
  EXPECT_EQ(st->problem(), kProblemUnreadable);
  EXPECT_EQ(tombstones(), 0);
  EXPECT_TRUE(entry("new.txt"));  // what was found is recorded
  scanAfter(3);                   // the next scan sees another folder
  EXPECT_EQ(st->problem(), kProblemNotThisFolder);
  EXPECT_EQ(tombstones(), 0);
}

TEST_F(ScanTest, StopDuringAScanEndsItWithoutConclusions) {
  write("a.txt");
  write("b.txt");
  open();
  st->scan();
  remove("a.txt");
  remove("b.txt");
  FolderOptions o;
  o.clock = [&] {
    st->stop();  // as the engine stops while the walk begins
    return now.load();
  };
  auto stopping = FolderState::newFolderState(data, testing::kMe, {}, Folder{"f1", "Docs", dir, ""}, o).value();
  st = stopping;
  for (int i = 0; i < 3; ++i) scanAfter(3);
  EXPECT_EQ(st->problem(), "");  // neither emptied nor anything else
  EXPECT_EQ(tombstones(), 0);
  EXPECT_TRUE(checkRoot(false).ok());
}

TEST_F(ScanTest, FolderOnAnUnmountedDriveIsNotThisFolder) {
  // A tmpfs stands in for the drive; it is bind-mounted onto the folder so
  // it can be unmounted from there and mounted again with its files.
  const std::string drive = tmp.sub("drive");
  ASSERT_EQ(::mkdir(drive.c_str(), 0755), 0);
  if (::mount("qlmtest", drive.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << errnoText(errno) << ")";
  }
  struct Unmount {
    std::string a, b;
    ~Unmount() {
      ::umount2(b.c_str(), MNT_DETACH);
      ::umount2(a.c_str(), MNT_DETACH);
    }
  } unmount{drive, dir};
  ASSERT_EQ(::mount(drive.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << errnoText(errno);
  std::vector<std::string> lines;
  captureLog(lines, "not the folder that was synced");
  write("photo.jpg");
  write("album/2.jpg");
  open();
  st->scan();
  EXPECT_EQ(st->counts().files, 2);

  ASSERT_EQ(::umount2(dir.c_str(), 0), 0) << errnoText(errno);
  for (double t : {1.0, 3.0, 3.0}) scanAfter(t);
  EXPECT_EQ(st->problem(), kProblemNotThisFolder);
  EXPECT_EQ(tombstones(), 0);
  EXPECT_EQ(st->counts().files, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Docs] this is not the folder that was synced (a drive or share that is not there?); "
                          "not treating that as deleting 3 item(s)"),
            std::string::npos);
  EXPECT_TRUE(checkRoot(true).error().is(kErrNotThisFolder));

  ASSERT_EQ(::mount(drive.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << errnoText(errno);
  scanAfter(1);
  EXPECT_EQ(st->problem(), "");
  EXPECT_EQ(tombstones(), 0);
  EXPECT_TRUE(checkRoot(false).ok());
}

// Root reads every directory, so this runs as an unprivileged user: the
// test starts itself again under setpriv when it runs as root.
TEST_F(ScanTest, UnreadableDirectoriesHideNothingAsDeleted) {
  if (::geteuid() == 0) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups " + self +
                            " --gtest_filter=ScanTest.UnreadableDirectoriesHideNothingAsDeleted 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  write("a.txt");
  write("sub/b.txt");
  write("sub/deeper/c.txt");
  open();
  st->scan();
  ASSERT_EQ(::chmod((dir + "/sub").c_str(), 0), 0);
  for (double t : {1.0, 3.0, 3.0}) scanAfter(t);
  EXPECT_EQ(tombstones(), 0);
  EXPECT_FALSE(entry("sub/deeper/c.txt")->Deleted);
  EXPECT_EQ(st->problem(), "");  // an unreadable subdirectory shows no problem
  ASSERT_EQ(::chmod((dir + "/sub").c_str(), 0755), 0);

  // The folder itself unreadable: nothing deleted, and it says so.
  ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
  for (double t : {1.0, 3.0}) scanAfter(t);
  EXPECT_EQ(tombstones(), 0);
  EXPECT_EQ(st->problem(), kProblemUnreadable);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  scanAfter(1);
  EXPECT_EQ(st->problem(), "");
}

TEST_F(ScanTest, SkippedDirectoriesLinksAndUnsafeNamesAreLeftAlone) {
  write(".git/config");
  write("node_modules/x.js");
  write("a.txt");
  for (const char* bad : {"co:lon", "back\\slash", "bad\xff", "tab\tname"}) write(bad);
  open();
  // Entries an older index may hold under a skipped directory.
  st->withLock([&] { st->recordLocked(".git/HEAD", Entry{1, 1, false, false, "o", 0}); });
  st->scan();
  EXPECT_FALSE(entry(".git/config"));
  EXPECT_FALSE(entry("node_modules"));
  EXPECT_EQ(st->snapshot().size(), 2u);  // a.txt and the older .git entry
  // A link in place of an indexed file keeps the entry alive.
  const Entry before = *entry("a.txt");
  remove("a.txt");
  ASSERT_EQ(::symlink("/etc/hostname", (dir + "/a.txt").c_str()), 0);
  std::filesystem::remove_all(dir + "/.git");
  for (double t : {1.0, 3.0, 3.0}) scanAfter(t);
  EXPECT_EQ(entry("a.txt"), before);
  EXPECT_FALSE(entry(".git/HEAD")->Deleted);  // .git is protected even when gone
  EXPECT_EQ(tombstones(), 0);
}

TEST_F(ScanTest, LeftoverTemporaryFilesGoAfterADay) {
  write(".qlmplus-tmp-0123456789ab", "partial");
  // Directories a pull was making: one left empty, one the user put a file in.
  ASSERT_TRUE(mkdirAll(dir + "/.qlmplus-tmp-0123456789ef", 0755).ok());
  write(".qlmplus-tmp-012345678900/kept.txt", "mine");
  open();
  now = nowNanos() + 3600 * kSec;
  st->scan();
  EXPECT_TRUE(std::filesystem::exists(dir + "/.qlmplus-tmp-0123456789ab"));  // may be a transfer under way
  EXPECT_TRUE(std::filesystem::exists(dir + "/.qlmplus-tmp-0123456789ef"));
  for (const char* p : {".qlmplus-tmp-0123456789ab", ".qlmplus-tmp-0123456789ef", ".qlmplus-tmp-012345678900",
                        ".qlmplus-tmp-012345678900/kept.txt"}) {
    EXPECT_FALSE(entry(p)) << p;
  }
  now = nowNanos() + 25 * 3600 * kSec;
  st->scan();
  EXPECT_FALSE(std::filesystem::exists(dir + "/.qlmplus-tmp-0123456789ab"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/.qlmplus-tmp-0123456789ef"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/.qlmplus-tmp-012345678900/kept.txt"));

  // An engine whose clock is set two days ahead still sees a transfer's
  // fresh temporary as fresh: the system's clock dated it.
  write(".qlmplus-tmp-0123456789cd", "partial");
  now = nowNanos();
  st = open(dir, nullptr, 48 * 3600 * kSec);
  st->scan();
  EXPECT_TRUE(std::filesystem::exists(dir + "/.qlmplus-tmp-0123456789cd"));
}

TEST_F(ScanTest, PublishedStateStaysReadableWhileAScanHoldsTheFolder) {
  write("a.txt", "abc");
  open();
  scanAfter(1);
  std::tuple<int64_t, std::string, int64_t, int64_t> seen;
  ASSERT_TRUE(testing::finishesWhileFolderBusy(*st, [&] {
    seen = {st->gen(), st->problem(), st->counts().files, st->counts().bytes};
  })) << "Gen/Problem/counts waited for the folder's lock";
  EXPECT_EQ(seen, std::make_tuple(now.load(), std::string(), int64_t{1}, int64_t{3}));
}

TEST_F(ScanTest, TaskScansAfterTheWatcherSeesAChange) {
  Wakeup changed;
  auto made = FolderState::newFolderState(
      data, kMe, [&] { changed.send(); }, Folder{"f1", "Docs", dir, ""});
  ASSERT_TRUE(made.ok());
  st = made.value();
  st->start();
  ASSERT_TRUE(st->scanned().wait(60s));
  changed.take();
  write("sub/new.txt", "x", nowNanos() - 60 * kSec);
  ASSERT_TRUE(changed.wait(60s));
  // The directory came first; the file inside it may need one more scan.
  for (int i = 0; i < 5 && !entry("sub/new.txt"); ++i) changed.wait(60s);
  EXPECT_TRUE(entry("sub/new.txt"));
  st->stop();
  st->join();
  EXPECT_TRUE(readFile(data + "/index/f1.json").ok());
}

// A path of `depth` components of `name` beneath `top`.
std::string nested(const std::string& top, size_t depth, const std::string& name) {
  std::string p = top;
  for (size_t i = 0; i < depth; ++i) p += "/" + name;
  return p;
}

// 1,000 levels (far beyond the depth limit) and 255-byte names (beyond the
// length limit by the 16th level), scanned with only 64 descriptors to
// spare: everything within the limits is recorded, nothing beyond them is,
// and nothing there is taken as deleted; a restart scans the same.
TEST_F(ScanTest, TreesBeyondTheDepthAndLengthLimitsScanWithBoundedDescriptors) {
  struct Remove {
    std::string a, b;
    ~Remove() {
      testing::removeTree(a);
      testing::removeTree(b);
    }
  } cleanup{dir + "/deep", dir + "/long"};
  constexpr int kLevels = 1000;
  testing::makeChain(dir + "/deep", kLevels, "d", {"f1", "f2"});
  const std::string longName(255, 'n');
  testing::makeChain(dir + "/long", 20, longName, {"f"});
  write("a.txt");
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> lines;
  captureLog(lines, "nested deeper than 256 levels or have paths longer than 4096 bytes");
  open();
  // Entries an older index may hold beyond the limits, present or not.
  const std::string beyondDeep = nested("deep", 299, "d");
  const std::string beyondLong = nested("long", 17, longName);
  st->withLock([&] {
    st->recordLocked(beyondDeep, Entry{0, 1, false, true, "o", 0});
    st->recordLocked(beyondDeep + "/gone.txt", Entry{1, 1, false, false, "o", 0});
    st->recordLocked(beyondLong + "/gone.txt", Entry{1, 1, false, false, "o", 0});
  });

  // "deep" and its subdirectories down to depth 256, with the two files of
  // each directory above that depth, and "a.txt". "long" and 15 levels of
  // its subdirectories (4 + 15 * 256 bytes), each with its file.
  const size_t deepEntries = kMaxPathDepth + 2 * (kMaxPathDepth - 1);
  const size_t longEntries = 1 + 15 + 16;
  auto expectRecorded = [&](FolderState& s, const char* when) {
    FolderIndex idx = s.snapshot();
    EXPECT_EQ(idx.size(), deepEntries + longEntries + 1 + 3) << when;
    EXPECT_TRUE(idx.get(nested("deep", kMaxPathDepth - 1, "d")).has_value()) << when;
    EXPECT_TRUE(idx.get(nested("deep", kMaxPathDepth - 2, "d") + "/f2").has_value()) << when;
    EXPECT_FALSE(idx.get(nested("deep", kMaxPathDepth, "d")).has_value()) << when;
    EXPECT_FALSE(idx.get(nested("deep", kMaxPathDepth - 1, "d") + "/f1").has_value()) << when;
    EXPECT_TRUE(idx.get(nested("long", 15, longName) + "/f").has_value()) << when;
    EXPECT_FALSE(idx.get(nested("long", 16, longName)).has_value()) << when;
    EXPECT_EQ(s.problem(), "") << when;
  };
  {
    testing::ScopedFdLimit limit(64);
    ASSERT_TRUE(limit.ok());
    scanAfter(1);
    expectRecorded(*st, "first scan");
    remove("a.txt");
    for (double t : {1.0, 3.0, 3.0}) scanAfter(t);
  }
  expectRecorded(*st, "later scans");
  EXPECT_TRUE(entry("a.txt")->Deleted);  // deletions within the limits still count
  EXPECT_EQ(tombstones(), 1);
  EXPECT_FALSE(entry(beyondDeep + "/gone.txt")->Deleted);
  EXPECT_FALSE(entry(beyondLong + "/gone.txt")->Deleted);
  EXPECT_EQ(lines.size(), 1u);  // once, not per scan or item

  // The next start: a new state from the saved index scans the same.
  st.reset();
  open();
  {
    testing::ScopedFdLimit limit(64);
    ASSERT_TRUE(limit.ok());
    scanAfter(1);
  }
  expectRecorded(*st, "after a restart");
  EXPECT_EQ(tombstones(), 1);
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace qlm
