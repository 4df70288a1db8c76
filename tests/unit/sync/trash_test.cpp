/*
 * Exercises the trash on real directories: files are moved out of a synced folder, listed,
 * restored, deleted and pruned. A copy's name carries the time it was trashed and, on a clash, a
 * number; listing and pruning read these back, so the tests build the expected names from the same
 * timestamp. Restoring and deleting take the CopyPath that a listing returned, so a listing comes
 * first. The last test goes through a Trash object, which keeps counts over the same directory,
 * and compares them with what is on disk.
 */
#include "core/sync/trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/sync/beneath.h"
#include "core/sync/names.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/sync/deep_tree.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

// A data directory and one synced folder "Docs" with ID "f1".
class TrashTest : public ::testing::Test {
 protected:
  // The trash directory is not made here: the first toTrash creates it. A row of folders_ holds
  // the folder's ID, label and path.
  void SetUp() override {
    data_ = dir_.sub("data");
    folder_ = dir_.sub("Docs");
    ASSERT_TRUE(mkdirAll(data_, 0700).ok());
    ASSERT_TRUE(mkdirAll(folder_, 0755).ok());
    folders_ = {{"f1", "Docs", folder_}};
  }
  void put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(mkdirAll(dirName(joinPath(folder_, rel)), 0755).ok());
    ASSERT_TRUE(writeFileAtomic(joinPath(folder_, rel), content, 0644).ok());
  }
  // Where a copy for "f1" lies. The subdirectory is kept and only the last part of the path is
  // renamed: sub/notes.txt becomes trash/f1/sub/notes (<time>).txt.
  std::string trashed(const std::string& relName) { return joinPath(data_, "trash/f1", relName); }

  testing::TempDir dir_;
  std::string data_, folder_;
  std::vector<TrashFolder> folders_;
  // Fixed once per test so that a name can be worked out in advance, and only an hour old, far
  // from the thirty-day limit.
  const time_t t0_ = ::time(nullptr) - 3600;
};

// Trashing the same path twice with the same time forces a clash of names; the second copy gets "
// 2" after the time and the first keeps its content.
TEST_F(TrashTest, NamesCarryTheTimeAndNumberAndNeverOverwrite) {
  const std::string stamp = trashTimestamp(t0_);
  put("sub/notes.txt", "v1");
  ASSERT_TRUE(toTrash(data_, "f1", folder_, "sub/notes.txt", t0_).ok());
  put("sub/notes.txt", "v2");
  ASSERT_TRUE(toTrash(data_, "f1", folder_, "sub/notes.txt", t0_).ok());
  put(".bashrc", "rc");
  ASSERT_TRUE(toTrash(data_, "f1", folder_, ".bashrc", t0_).ok());
  EXPECT_EQ(readFile(trashed("sub/notes (" + stamp + ").txt")).value(), "v1");
  EXPECT_EQ(readFile(trashed("sub/notes (" + stamp + " 2).txt")).value(), "v2");
  // The only dot in .bashrc is its first character, so the whole name counts as extension and the
  // part before the time is empty.
  EXPECT_EQ(readFile(trashed(" (" + stamp + ").bashrc")).value(), "rc");
  EXPECT_FALSE(fs::exists(joinPath(folder_, "sub/notes.txt")));
}

TEST_F(TrashTest, AllNumberedNamesTakenStillKeepsEveryCopy) {
  const std::string stamp = trashTimestamp(t0_);
  ASSERT_TRUE(mkdirAll(joinPath(data_, "trash/f1"), 0700).ok());
  ASSERT_TRUE(writeFileAtomic(trashed("a (" + stamp + ").txt"), "old").ok());
  // With the unnumbered copy above, this takes all 999 names that the time and number can form.
  for (int n = 2; n <= 999; ++n) {
    std::ofstream(trashed("a (" + stamp + " " + std::to_string(n) + ").txt")) << "old";
  }
  put("a.txt", "new");
  ASSERT_TRUE(toTrash(data_, "f1", folder_, "a.txt", t0_).ok());
  // The name given to the new copy is left open, so it is looked for by content: exactly one file
  // must hold "new".
  int fresh = 0;
  for (const auto& e : fs::directory_iterator(joinPath(data_, "trash/f1"))) {
    if (readFile(e.path().string()).value() == "new") ++fresh;
  }
  EXPECT_EQ(fresh, 1);
  // The last number is checked because a fallback that reused it would overwrite this copy. The
  // listing then holds 999 old copies and the new one.
  EXPECT_EQ(readFile(trashed("a (" + stamp + " 999).txt")).value(), "old");
  auto list = listRecovered(data_, folders_);
  ASSERT_EQ(list.size(), 1000u);
  for (const auto& f : list) EXPECT_EQ(f.Name, "a.txt");  // every form gives back its name
}

TEST_F(TrashTest, ParseReadsBothFormsAndOddExtensions) {
  const std::string stamp = trashTimestamp(t0_);
  struct Case {
    std::string name;
    std::string original;
  } cases[] = {
      {"notes (" + stamp + ").txt", "notes.txt"},
      {"notes (" + stamp + " 12).txt", "notes.txt"},
      {"notes (" + stamp + ").txt (1)", "notes.txt (1)"},  // the extension holds " ("
      {"a (b) (" + stamp + ")", "a (b)"},
      {" (" + stamp + ").bashrc", ".bashrc"},
  };
  // The time must come back to the exact second, which shows that parsing reverses trashTimestamp.
  for (const auto& c : cases) {
    auto tn = parseTrashName(c.name);
    ASSERT_TRUE(tn.has_value()) << c.name;
    EXPECT_EQ(tn->original, c.original);
    EXPECT_EQ(tn->trashed, t0_);
  }
  // Refused in turn: no time at all, a thirteenth month, a number above 999, and a tail with two
  // dots, which is not a single extension.
  for (const std::string& bad : std::vector<std::string>{"notes.txt", "x (2024-13-01 00-00-00).txt",
                                                         "x (" + stamp + " 1000).txt", "x (" + stamp + ").a.b"}) {
    EXPECT_FALSE(parseTrashName(bad).has_value()) << bad;
  }
}

TEST_F(TrashTest, ListingShowsOriginalNamesNewestFirst) {
  put("old.txt", "o");
  put("d/new.txt", "nn");
  // The older copy is trashed 60 seconds earlier by its stamp, so the expected order follows the
  // trash time and is the reverse of what alphabetical order of the file names would not settle by
  // chance.
  ASSERT_TRUE(toTrash(data_, "f1", folder_, "old.txt", t0_ - 60).ok());
  ASSERT_TRUE(toTrash(data_, "f1", folder_, "d/new.txt", t0_).ok());
  auto list = listRecovered(data_, folders_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "new.txt");
  EXPECT_EQ(list[0].Rel, "d/new.txt");
  EXPECT_EQ(list[0].FolderLabel, "Docs");
  EXPECT_EQ(list[0].FolderID, "f1");
  // Times are listed in milliseconds, while t0_ is in seconds. Expiry is 30 days later, the same
  // limit that pruning applies.
  EXPECT_EQ(list[0].When, int64_t(t0_) * 1000);
  EXPECT_EQ(list[0].Expires, list[0].When + 30LL * 86400 * 1000);
  EXPECT_EQ(list[0].Size, 2);
  EXPECT_EQ(list[1].Rel, "old.txt");
  // With no folders given the copies are still listed, under a substitute label, so files of a
  // removed folder stay visible.
  EXPECT_EQ(listRecovered(data_, {})[0].FolderLabel, "A folder no longer synced");
}

TEST_F(TrashTest, RestorePicksAFreeNameAndRecreatesDirectories) {
  // Each copy is stamped one second after the one before, so the names do not clash and the
  // newest-first order is certain.
  for (int i = 0; i < 4; ++i) {
    put("d/r.txt", "v" + std::to_string(i));
    ASSERT_TRUE(toTrash(data_, "f1", folder_, "d/r.txt", t0_ + i).ok());
  }
  // Without the directory, the first restore has to create "d" again. It also finds r.txt free,
  // and the later ones must step aside to a "(recovered)" name.
  fs::remove_all(joinPath(folder_, "d"));
  auto list = listRecovered(data_, folders_);  // newest first: v3 v2 v1 v0
  std::vector<std::string> got;
  for (const auto& f : list) got.push_back(restoreRecovered(data_, folders_, f.CopyPath).value());
  EXPECT_EQ(got, (std::vector<std::string>{joinPath(folder_, "d/r.txt"), joinPath(folder_, "d/r (recovered).txt"),
                                           joinPath(folder_, "d/r (recovered 2).txt"),
                                           joinPath(folder_, "d/r (recovered 3).txt")}));
  EXPECT_EQ(readFile(got[0]).value(), "v3");
  EXPECT_EQ(readFile(got[3]).value(), "v0");
  // A restore moves the copy out of the trash, so nothing is left to list.
  EXPECT_TRUE(listRecovered(data_, folders_).empty());
}

TEST_F(TrashTest, RestoreAndDeleteRefuseWhatTheyShouldNot) {
  put("x.txt", "x");
  ASSERT_TRUE(toTrash(data_, "f1", folder_, "x.txt", t0_).ok());
  const std::string copy = listRecovered(data_, folders_)[0].CopyPath;
  // The copy exists, but without its folder in the list there is no place to put it back. The next
  // line has the folder and a path that names no copy.
  EXPECT_EQ(restoreRecovered(data_, {}, copy).error().message(), "Its folder is no longer synced on this device.");
  EXPECT_EQ(restoreRecovered(data_, folders_, copy + "x").error().message(), "That recovered file is no longer there.");
  put("outside-victim", "keep");
  // A file outside the trash, the trash itself, a folder's directory in it, and a path that starts
  // inside the trash but climbs out: trash/f1/../../config.json is config.json in the data
  // directory. A check of the prefix alone would accept the last.
  for (const std::string& p :
       std::vector<std::string>{joinPath(folder_, "outside-victim"), joinPath(data_, "trash"),
                                joinPath(data_, "trash/f1"), joinPath(data_, "trash/f1/../../config.json")}) {
    EXPECT_EQ(deleteRecovered(data_, p).error().message(), "not a recovered file") << p;
  }
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(deleteRecovered(data_, copy).ok());
  EXPECT_FALSE(fs::exists(copy));
  // Deleting the last copy leaves the folder's own directory in place.
  EXPECT_TRUE(fs::exists(joinPath(data_, "trash/f1")));
}

TEST_F(TrashTest, LinksInsideTheFolderAreNeverFollowed) {
  const std::string outside = dir_.sub("outside");
  ASSERT_TRUE(mkdirAll(outside, 0755).ok());
  ASSERT_TRUE(writeFileAtomic(joinPath(outside, "secret"), "s", 0644).ok());
  ASSERT_EQ(::symlink(outside.c_str(), joinPath(folder_, "link").c_str()), 0);
  Status st = toTrash(data_, "f1", folder_, "link/secret", t0_);
  ASSERT_FALSE(st.ok());
  // The kind of error matters: the link on the way was refused, as opposed to the file not being
  // found.
  EXPECT_TRUE(st.error().is(kErrNotRegular));
  EXPECT_TRUE(fs::exists(joinPath(outside, "secret")));

  // A restore whose directory became a link elsewhere writes nothing there.
  put("sub/y.txt", "y");
  ASSERT_TRUE(toTrash(data_, "f1", folder_, "sub/y.txt", t0_).ok());
  fs::remove_all(joinPath(folder_, "sub"));
  ASSERT_EQ(::symlink(outside.c_str(), joinPath(folder_, "sub").c_str()), 0);
  auto r = restoreRecovered(data_, folders_, listRecovered(data_, folders_)[0].CopyPath);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(joinPath(outside, "y.txt")));
}

// The limit is tested a day to each side, at 31 and 29 days, so the time the test itself takes
// cannot change the result.
TEST_F(TrashTest, PruningKeepsThirtyDays) {
  const time_t now = ::time(nullptr);
  put("a.txt", "a");
  put("b.txt", "b");
  ASSERT_TRUE(toTrash(data_, "f1", folder_, "a.txt", now - 31 * 86400).ok());
  ASSERT_TRUE(toTrash(data_, "f1", folder_, "b.txt", now - 29 * 86400).ok());
  // Copies without a time in their name are judged by modification time.
  ASSERT_TRUE(writeFileAtomic(trashed("plain-old"), "p").ok());
  ASSERT_TRUE(writeFileAtomic(trashed("plain-new"), "p").ok());
  struct timespec ts[2] = {{now - 31 * 86400, 0}, {now - 31 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, trashed("plain-old").c_str(), ts, 0), 0);
  // A recently edited file trashed long ago is still pruned by its name.
  struct timespec fresh[2] = {{now, 0}, {now, 0}};
  // Rebuilt from the same time that toTrash was given, so it names the copy of a.txt made above.
  std::string aCopy = trashed("a (" + trashTimestamp(now - 31 * 86400) + ").txt");
  ASSERT_EQ(::utimensat(AT_FDCWD, aCopy.c_str(), fresh, 0), 0);
  pruneTrash(data_, now);
  EXPECT_FALSE(fs::exists(aCopy));
  EXPECT_TRUE(fs::exists(trashed("b (" + trashTimestamp(now - 29 * 86400) + ").txt")));
  EXPECT_FALSE(fs::exists(trashed("plain-old")));
  EXPECT_TRUE(fs::exists(trashed("plain-new")));
  EXPECT_TRUE(fs::exists(joinPath(data_, "trash/f1")));  // directories stay
}

TEST_F(TrashTest, MovesAcrossFileSystemsByCopying) {
  // /dev/shm is a tmpfs on Linux; the test needs it on another device.
  struct stat a, b;
  // A rename cannot cross file systems, so the copying path runs only if the two directories are
  // on different devices; otherwise the test has nothing to show.
  if (::stat("/dev/shm", &a) != 0 || ::stat(data_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  // mkdtemp writes the chosen name into its argument, so this must be a writable array.
  char tmpl[] = "/dev/shm/qlmtrash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string other = tmpl;
  ASSERT_TRUE(writeFileAtomic(other + "/big.bin", std::string(300000, 'z'), 0644).ok());
  std::vector<TrashFolder> fl = {{"f2", "Shm", other}};
  ASSERT_TRUE(toTrash(data_, "f2", other, "big.bin", t0_).ok());
  EXPECT_FALSE(fs::exists(other + "/big.bin"));
  auto list = listRecovered(data_, fl);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Size, 300000);
  // The way back crosses the same boundary in the other direction, and the content is compared
  // whole.
  auto back = restoreRecovered(data_, fl, list[0].CopyPath);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(readFile(other + "/big.bin").value(), std::string(300000, 'z'));
  // This directory lies outside dir_, so it is removed here.
  fs::remove_all(other);
}

// A trash far deeper than any folder (as an older version could leave it)
// is listed and pruned with only 64 descriptors to spare.
TEST_F(TrashTest, DeepTrashIsListedAndPrunedWithFewDescriptors) {
  // Cleans up in a destructor so that an ASSERT that returns early still removes the tree. It is
  // declared before the descriptor limit and so is destroyed after it, once the limit has gone.
  struct Remove {
    std::string p;
    ~Remove() { testing::removeTree(p); }
  } cleanup{joinPath(data_, "trash")};
  const time_t now = ::time(nullptr);
  const std::string old = "old (" + trashTimestamp(now - 31 * 86400) + ").txt";
  const std::string recent = "new (" + trashTimestamp(now - 86400) + ").txt";
  ASSERT_TRUE(mkdirAll(joinPath(data_, "trash"), 0700).ok());
  constexpr size_t kLevels = 1000;
  // Puts both files at every level, hence the 2 * kLevels copies expected below; pruning takes the
  // old one of each pair.
  testing::makeChain(joinPath(data_, "trash/f1"), kLevels, "d", {old, recent});
  // A fatal failure inside a helper returns only from the helper, so it is checked for here before
  // the test goes on.
  ASSERT_FALSE(HasFatalFailure());
  // Set after the chain is built, so it applies to listing and pruning. Holding one descriptor
  // open for each of the 1000 levels would run out.
  testing::ScopedFdLimit limit(64);
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(listRecovered(data_, folders_).size(), 2 * kLevels);
  pruneTrash(data_, now);
  std::vector<RecoveredFile> left = listRecovered(data_, folders_);
  EXPECT_EQ(left.size(), kLevels);
  for (const RecoveredFile& f : left) ASSERT_EQ(f.Name, "new.txt") << f.Rel.size();
}

// A copy of a file at the longest path a peer may send (longer than the
// system takes as one path, with the trash's own) is kept, listed,
// restored and deleted.
TEST_F(TrashTest, CopiesAtTheLongestPathAreKeptRestoredAndDeleted) {
  const std::string rel = testing::pathOfBytes(kMaxPathBytes);
  // Removing the first component of rel takes the whole chain below it, so the long path need not
  // be spelled out for the cleanup.
  struct Remove {
    std::vector<std::string> trees;
    ~Remove() {
      for (const std::string& t : trees) testing::removeTree(t);
    }
  } cleanup{{joinPath(folder_, rel.substr(0, rel.find('/'))), joinPath(data_, "trash")}};
  // The path is too long for one system call, so its parent is opened first and the last name
  // looked up relative to that. A missing parent counts as absent, and false means that none is
  // created by looking.
  auto exists = [&] {
    auto at = openParentBeneath(folder_, rel, false);
    struct stat st;
    return at && ::fstatat(at->fd.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  {
    // Here true creates the missing directories. put() would not do, since it passes the joined
    // path as a whole.
    auto at = openParentBeneath(folder_, rel, true);
    ASSERT_TRUE(at.ok()) << at.error().message();
    int fd = ::openat(at->fd.get(), at->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_TRUE(toTrash(data_, "f1", folder_, rel, t0_).ok());
  EXPECT_FALSE(exists());
  std::vector<RecoveredFile> copies = listRecovered(data_, folders_);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].Rel, rel);
  auto restored = restoreRecovered(data_, folders_, copies[0].CopyPath);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_TRUE(exists());
  EXPECT_TRUE(listRecovered(data_, folders_).empty());

  // Trashed a second time so that deletion has a copy to work on. The same time can be used again
  // because the restore emptied the trash.
  ASSERT_TRUE(toTrash(data_, "f1", folder_, rel, t0_).ok());
  copies = listRecovered(data_, folders_);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(deleteRecovered(data_, copies[0].CopyPath).ok());
  EXPECT_TRUE(listRecovered(data_, folders_).empty());
}

// The count a Trash keeps follows every operation: after each step it
// equals a fresh walk of the disk. A copy put into the trash behind its back
// does not change it (it is not walking), until a prune takes it afresh.
TEST_F(TrashTest, CountFollowsTrashRestoreDeleteAndPruneWithoutWalking) {
  const time_t now = ::time(nullptr);
  // Counts by walking the disk through the free function, independently of the figures that the
  // Trash object keeps.
  auto onDisk = [&](const std::string& id) {
    int64_t n = 0;
    for (const RecoveredFile& f : listRecovered(data_, folders_)) n += f.FolderID == id;
    return n;
  };
  // One copy of a folder no longer synced is there before the count starts.
  ASSERT_TRUE(mkdirAll(joinPath(data_, "trash/gone"), 0700).ok());
  ASSERT_TRUE(writeFileAtomic(joinPath(data_, "trash/gone/x (" + trashTimestamp(now - 86400) + ").txt"), "x").ok());

  Trash trash(data_);
  // The count starts from what is on disk: none for "f1" and one in all.
  trash.countFolder("f1");
  EXPECT_EQ(trash.count("f1"), 0);
  EXPECT_EQ(trash.count(), 1);  // the whole trash, the folder no longer synced too

  put("a.txt", "a");
  put("sub/b.txt", "b");
  put("c.txt", "c");
  // Stamped 31 days back so that the prune at the end takes this copy and leaves the others.
  ASSERT_TRUE(trash.add("f1", folder_, "a.txt", now - 31 * 86400).ok());
  ASSERT_TRUE(trash.add("f1", folder_, "sub/b.txt").ok());
  ASSERT_TRUE(trash.add("f1", folder_, "c.txt").ok());
  EXPECT_EQ(trash.count("f1"), 3);
  EXPECT_EQ(trash.count("f1"), onDisk("f1"));
  EXPECT_EQ(trash.count(), 4);
  EXPECT_FALSE(trash.add("f1", folder_, "missing.txt").ok());  // a failed move counts nothing
  EXPECT_EQ(trash.count("f1"), 3);

  std::vector<RecoveredFile> list = trash.list(folders_);
  std::string b, c;
  // The paths are kept from this one listing so that each can be used a second time after its copy
  // has gone.
  for (const RecoveredFile& f : list) {
    if (f.Rel == "sub/b.txt") b = f.CopyPath;
    if (f.Rel == "c.txt") c = f.CopyPath;
  }
  ASSERT_TRUE(trash.restore(folders_, b).ok());
  EXPECT_EQ(trash.count("f1"), 2);
  EXPECT_EQ(trash.count("f1"), onDisk("f1"));
  // Repeating a restore or a removal must fail without subtracting again: the count goes from 3 to
  // 2 to 1 and stays there.
  EXPECT_FALSE(trash.restore(folders_, b).ok());  // gone already: no change
  ASSERT_TRUE(trash.remove(c).ok());
  EXPECT_FALSE(trash.remove(c).ok());
  EXPECT_EQ(trash.count("f1"), 1);
  EXPECT_EQ(trash.count("f1"), onDisk("f1"));

  // Behind its back: two copies appear and the count stays as it was.
  put("d.txt", "d");
  put("e.txt", "e");
  // The free function bypasses the object, so the disk holds a, d and e while the count still
  // knows only a.
  ASSERT_TRUE(toTrash(data_, "f1", folder_, "d.txt").ok());
  ASSERT_TRUE(toTrash(data_, "f1", folder_, "e.txt").ok());
  EXPECT_EQ(onDisk("f1"), 3);
  EXPECT_EQ(trash.count("f1"), 1);
  EXPECT_EQ(trash.count(), 2);

  // A stray old file directly in the trash's root is pruned, never counted.
  const std::string stray = joinPath(data_, "trash/stray");
  ASSERT_TRUE(writeFileAtomic(stray, "s").ok());
  struct timespec old[2] = {{now - 31 * 86400, 0}, {now - 31 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stray.c_str(), old, 0), 0);

  // The prune deletes the 31-day-old copies and takes the counts afresh.
  trash.prune(now);
  EXPECT_FALSE(fs::exists(stray));
  // Pruning takes a and leaves d and e. The count rises from 1 to 2, which only a fresh count can
  // give; subtracting the pruned copy would have left 0.
  EXPECT_EQ(onDisk("f1"), 2);
  EXPECT_EQ(trash.count("f1"), 2);
  EXPECT_EQ(trash.count(), 3);  // d, e and the copy of the folder no longer synced
}

}  // namespace
}  // namespace qlm
