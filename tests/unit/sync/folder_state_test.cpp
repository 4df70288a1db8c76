/*
 * Runs a folder's sync state against real directories supplied by the fixture, together with a
 * clock that the tests move by hand. A test usually opens the state, changes it under its lock,
 * and then compares what memory holds with what reached the index file and the root marker beside
 * it. New generations are taken from that clock, so a test advances it before it expects a
 * different one. Later tests cover the checks on the disk itself: whether the root is still the
 * same directory, what a path names, and how a changed file enters the index.
 */
#include "core/sync/folder_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/base/json.h"
#include "tests/unit/sync/folder_fixture.h"
#include "tests/unit/sync/folding_reader.h"

namespace qlm {
namespace {

using testing::kSec;

class FolderStateTest : public testing::FolderFixture {
 protected:
  std::string indexFile() { return data + "/index/f1.json"; }
};

TEST_F(FolderStateTest, FreshStateHasNewGenerationAndSavesOnlyWhenChanged) {
  open();
  EXPECT_EQ(st->gen(), now.load());
  EXPECT_EQ(st->snapshot().size(), 0u);
  ASSERT_TRUE(st->save().ok());
  EXPECT_FALSE(readFile(indexFile()).ok());  // nothing changed, nothing written
  // Moving the clock first makes the bumped generation differ from the one given at opening, so
  // the saved "gen" shows that the bump took the new time.
  now += kSec;
  st->withLock([&] { st->bumpLocked(); });
  ASSERT_TRUE(st->save().ok());
  auto j = parseJson(readFile(indexFile()).value()).value();
  EXPECT_EQ(j, Json::parse(R"({"gen":)" + std::to_string(now.load()) + R"(,"files":{}})"));
}

TEST_F(FolderStateTest, LoadsIndexAndMarkerButIgnoresFilesNull) {
  ASSERT_TRUE(mkdirAll(data + "/index", 0700).ok());
  ASSERT_TRUE(writeFileAtomic(indexFile(), R"({"gen":5,"files":{"a":{"s":1,"m":2}}})").ok());
  // The marker has a space before the number and a newline after it, yet the root ID below comes
  // back as "1234", so surrounding white space must not become part of the ID.
  ASSERT_TRUE(writeFileAtomic(data + "/index/f1.root", " 1234\n").ok());
  open();
  EXPECT_EQ(st->gen(), 5);
  EXPECT_EQ(st->counts().files, 1);
  EXPECT_EQ(st->withLock([&] { return st->rootIDLocked(); }), "1234");

  // With "files" null the whole index counts as absent: the stored generation 5 is dropped too,
  // and the state starts afresh with the clock's value.
  ASSERT_TRUE(writeFileAtomic(indexFile(), R"({"gen":5,"files":null})").ok());
  open();
  EXPECT_EQ(st->gen(), now.load());
  EXPECT_EQ(st->snapshot().size(), 0u);
  // A malformed index is left as it is until the next save replaces it.
  ASSERT_TRUE(writeFileAtomic(indexFile(), "{oops").ok());
  open();
  EXPECT_EQ(st->snapshot().size(), 0u);
  EXPECT_EQ(readFile(indexFile()).value(), "{oops");
}

TEST_F(FolderStateTest, RefusesFolderIDsThatAreNotFileNames) {
  // The ID becomes part of file names in the data directory, as in index/f1.json, so "../config"
  // would lead out of the index directory. The rule is stricter than the file system's: "a.b" is
  // refused although it would be a legal name.
  for (const char* id : {"../config", "", "a/b", "a.b", "x\n"}) {
    auto r = FolderState::newFolderState(data, testing::kMe, {}, Folder{id, "L", dir, ""});
    EXPECT_FALSE(r.ok()) << id;
  }
}

TEST_F(FolderStateTest, AdoptBaseRaisesOnlyALiveEntrysBase) {
  open();
  st->withLock([&] {
    // The values are size, modification time, deleted, directory, origin and base. So "live"
    // starts with base 50, and "gone" is a tombstone with base 0.
    st->recordLocked("live", Entry{1, 100, false, false, "o", 50});
    st->recordLocked("gone", Entry{0, 100, true, false, "o", 0});
  });
  const int64_t gen = st->gen();
  st->adoptBase("live", 40);   // smaller: no change
  st->adoptBase("gone", 900);  // tombstone: no change
  st->adoptBase("none", 900);
  EXPECT_EQ(entry("live")->Base, 50);
  EXPECT_EQ(entry("gone")->Base, 0);
  EXPECT_FALSE(entry("none"));
  st->adoptBase("live", 70);
  EXPECT_EQ(entry("live")->Base, 70);
  EXPECT_EQ(st->gen(), gen);  // no new generation,
  ASSERT_TRUE(st->save().ok());
  EXPECT_TRUE(readFile(indexFile()).ok());  // but saved
}

TEST_F(FolderStateTest, RemovedFolderWritesNothing) {
  open();
  st->withLock([&] {
    st->recordLocked("a", Entry{1, 1, false, false, "", 0});
    st->bumpLocked();
  });
  // The bump above leaves a change waiting to be written, so the save that follows has something
  // to skip. It still reports success, and later adoptions of a base or a root leave no trace in
  // memory or on disk respectively.
  st->setRemoved();
  ASSERT_TRUE(st->save().ok());
  st->adoptBase("a", 99);
  st->withLock([&] { st->adoptRootLocked("77"); });
  EXPECT_FALSE(readFile(indexFile()).ok());
  EXPECT_FALSE(readFile(data + "/index/f1.root").ok());
  EXPECT_EQ(entry("a")->Base, 0);
}

TEST_F(FolderStateTest, FailedIndexWriteIsRetriedAndLoggedOnce) {
  std::vector<std::string> lines;
  captureLog(lines, "could not save the index");
  // A plain file in this place makes the write fail even when the tests run as root, which a
  // directory without write permission would not.
  ASSERT_TRUE(writeFileAtomic(data + "/index", "in the way").ok());  // a file where the directory goes
  open();
  st->withLock([&] { st->bumpLocked(); });
  EXPECT_FALSE(st->save().ok());
  EXPECT_FALSE(st->save().ok());
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_EQ(::unlink((data + "/index").c_str()), 0);
  EXPECT_TRUE(st->save().ok());  // still marked changed, so written now
  EXPECT_EQ(parseJson(readFile(indexFile()).value()).value()["gen"], st->gen());
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(FolderStateTest, CheckRootRefusesAnotherDirectoryOrAnEmptiedFolder) {
  write("a.txt");
  open();
  st->scan();
  EXPECT_TRUE(st->withLock([&] { return st->checkRootLocked(false); }).ok());
  // Another, empty directory made under the same path (the old one moved
  // away, so its inode cannot be reused for the new one).
  ASSERT_EQ(::rename(dir.c_str(), tmp.sub("old").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  Status s = st->withLock([&] { return st->checkRootLocked(true); });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(kErrNotThisFolder));
  EXPECT_EQ(
      s.error().message(),
      "this isn't the folder that was synced (is a drive or share not connected?), so nothing is written into it");
  // Wrapping the error with a path keeps its kind, and stopsPull decides by that kind. An error
  // that carries just a message, like the one below, concerns a single file and lets the pull go
  // on.
  EXPECT_TRUE(stopsPull(Error::wrap("a.txt", s.error())));
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  EXPECT_FALSE(st->withLock([&] { return st->checkRootLocked(true); }).ok());  // missing
  EXPECT_FALSE(stopsPull(Error("file changed, try again")));
  EXPECT_TRUE(stopsPull(Error(kErrNoLongerSynced)));
}

TEST_F(FolderStateTest, LookSeesFilesDirectoriesAndRefusesTheRest) {
  write("f.txt", "hello", now - 5 * kSec);
  ASSERT_EQ(::mkdir((dir + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("f.txt", (dir + "/link").c_str()), 0);
  open();
  LookResult f = st->look("f.txt");
  EXPECT_TRUE(f.exists && !f.dir && !f.err);
  EXPECT_EQ(f.size, 5);
  EXPECT_EQ(f.mtime, now - 5 * kSec);
  EXPECT_TRUE(st->look("d").dir);
  // For "f.txt/below" the system reports ENOTDIR instead of ENOENT, because a file stands where a
  // directory is needed. Both must read as absent, not as an error.
  for (const char* absent : {"none", "f.txt/below", "none/below"}) {
    LookResult a = st->look(absent);
    EXPECT_FALSE(a.exists || a.err) << absent;
  }
  // The link points at a regular file and is refused all the same, so the last component of a path
  // must not be followed.
  LookResult l = st->look("link");
  ASSERT_TRUE(l.err.has_value());
  EXPECT_TRUE(l.err->is(kErrNotRegular));
  EXPECT_TRUE(st->look("../data").err.has_value());
}

TEST_F(FolderStateTest, LookOnCaseInsensitiveDiskReportsTheClash) {
  write("sub/file.txt");
  testing::FoldingReader folding;
  // The reader is passed by address, so it has to outlive the lookups made through it.
  st = open(dir, &folding);
  // Through the folding reader "File.txt" finds the entry "file.txt", and the difference in
  // spelling is the clash. The exact spelling, looked up last, passes through the same reader
  // without an error.
  LookResult r = st->look("sub/File.txt");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->is(kErrCaseClash));
  EXPECT_EQ(r.err->message(), "a name that differs only in case is in the way (\"sub/file.txt\" is on disk)");
  EXPECT_EQ(r.clash, "sub/file.txt");
  EXPECT_FALSE(st->look("sub/file.txt").err);
}

TEST_F(FolderStateTest, RefreshRecordsWhatChangedOnDisk) {
  write("a.txt", "one");
  open();
  st->scan();
  const int64_t gen = st->gen();
  // Without this step the generation could come out equal to the one saved above, and the check
  // that it changed would fail.
  now += kSec;
  write("a.txt", "longer", now - 10 * kSec);
  ASSERT_EQ(::mkdir((dir + "/newdir").c_str(), 0755), 0);
  RefreshResult r = st->withLock([&] { return st->refreshLocked("a.txt"); });
  ASSERT_TRUE(r.entry.has_value());
  EXPECT_EQ(r.entry->Size, 6);
  EXPECT_EQ(r.entry->Origin, testing::kMe);
  EXPECT_NE(st->gen(), gen);
  r = st->withLock([&] { return st->refreshLocked("newdir"); });
  EXPECT_TRUE(r.entry->Dir);
  // A directory's entry takes its time from the test clock, whereas a file's modification time
  // comes from the disk.
  EXPECT_EQ(r.entry->MTime, now.load());
  // Absent: the entry stays as it was.
  remove("a.txt");
  // Refreshing a missing file does not turn its entry into a tombstone: the size stays 6, and only
  // the look result tells the caller that the file is gone.
  r = st->withLock([&] { return st->refreshLocked("a.txt"); });
  EXPECT_FALSE(r.look.exists);
  EXPECT_EQ(r.entry->Size, 6);
}

}  // namespace
}  // namespace qlm
