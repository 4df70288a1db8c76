/*
 * Tests the checks made on a folder before it is synced: whether its path may be synced at all,
 * whether it overlaps a folder already synced, and what to tell the user about its size and
 * contents. These checks answer with the text to show, and an empty text means there is nothing to
 * say. The fixture points HOME at a temporary directory, and real directories and links are made
 * because some answers depend on where a link leads.
 */
#include "core/sync/folder_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/fs.h"
#include "core/base/text.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/sync/folder_fixture.h"

namespace qlm {
namespace {

// A home folder and a data directory of the test's own.
class FolderChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the home folder along with .config, which later gives a reason to refuse a folder that
    // contains the home.
    ASSERT_TRUE(mkdirAll(home + "/.config", 0755).ok());
    ASSERT_TRUE(mkdirAll(data, 0700).ok());
  }
  // Names run from f00000 upwards and existing files are simply reopened, so a second call on the
  // same directory adds only names beyond those already there.
  void makeFiles(const std::string& d, int n) {
    ASSERT_TRUE(mkdirAll(d, 0755).ok());
    for (int i = 0; i < n; ++i) {
      int fd = ::open(strf("%s/f%05d", d.c_str(), i).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }

  testing::TempDir tmp;
  // Home sits one level down, in `h`, so that a test can choose a folder that holds the home but
  // not the data directory.
  std::string home = tmp.sub("h/home"), data = tmp.sub("data");
  // Declared last, so it is destroyed first and HOME is restored before the temporary directory
  // goes.
  testing::ScopedHome scopedHome{home};
};

TEST_F(FolderChecks, RefusedPathsGetTheirTexts) {
  ASSERT_TRUE(writeFileAtomic(tmp.sub("file.txt"), "x").ok());
  ASSERT_EQ(::symlink(data.c_str(), tmp.sub("to-data").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", tmp.sub("to-etc").c_str()), 0);
  ASSERT_EQ(::symlink(home.c_str(), tmp.sub("to-home").c_str()), 0);
  // The placeholder takes the protected directory that caused the refusal, not the path chosen:
  // /usr/share/doc is refused with /usr.
  const std::string sys = "System and application folders cannot be synced (%s).";
  struct Case {
    std::string path, text;
  } cases[] = {
      {"", "No folder was chosen."},
      {"docs/work", "The folder must be a full path."},
      {"/", "A whole drive cannot be synced. Choose a folder inside it."},
      {"///", "A whole drive cannot be synced. Choose a folder inside it."},
      {"/\\", "A whole drive cannot be synced. Choose a folder inside it."},
      {home, "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents."},
      {home + "/", "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents."},
      {tmp.sub("to-home"),
       "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents."},
      {home + "/Documents", ""},
      {data, "That folder holds Quillmoor data and cannot be synced."},
      {data + "/index", "That folder holds Quillmoor data and cannot be synced."},
      {tmp.path(), "That folder holds Quillmoor data and cannot be synced."},
      {tmp.sub("to-data"), "That folder holds Quillmoor data and cannot be synced."},        // through a link
      {tmp.sub("to-data/trash"), "That folder holds Quillmoor data and cannot be synced."},  // inside, through a link
      {tmp.sub("h"), strf(sys.c_str(), (home + "/.config").c_str())},  // holds the home folder's .config
      {home + "/.local/share", strf(sys.c_str(), (home + "/.local").c_str())},
      {"/usr/share/doc", strf(sys.c_str(), "/usr")},
      {"/etc", strf(sys.c_str(), "/etc")},
      {"/var/../proc/1", strf(sys.c_str(), "/proc")},
      {tmp.sub("to-etc/ssl"), strf(sys.c_str(), "/etc")},
      {tmp.sub("file.txt"), "That is a file, not a folder."},
      {tmp.sub("not/yet/there"), ""},
  };
  // A path that does not exist yet is accepted, while `..` and links are resolved first:
  // /var/../proc/1 is refused as /proc.
  for (const Case& c : cases) EXPECT_EQ(checkPath(c.path, data), c.text) << c.path;
}

TEST_F(FolderChecks, SameOrInsideIsExactAndLexical) {
  EXPECT_TRUE(sameOrInside("/a/b", "/a/b/"));
  EXPECT_TRUE(sameOrInside("/a/b", "/a/b/c"));
  // Comparison goes by whole components, so a shared beginning of a name is not enough.
  EXPECT_FALSE(sameOrInside("/a/b", "/a/bc"));
  EXPECT_FALSE(sameOrInside("/a/b", "/A/b"));
  EXPECT_TRUE(sameOrInside("/", "/anything"));
  EXPECT_FALSE(sameOrInside("/a/b/c", "/a/b"));
}

TEST_F(FolderChecks, OverlapWithSyncedFoldersIgnoresCase) {
  // Neither directory exists yet, so the first checks rest on the paths' text alone.
  const std::vector<Folder> folders = {{"1", "Work", home + "/Work", "Work"}, {"2", "Über", home + "/Über", ""}};
  EXPECT_EQ(pathConflictWith(home + "/work", folders), "That folder is already synced as \"Work\".");
  EXPECT_EQ(pathConflictWith(home + "/üBER/", folders), "That folder is already synced as \"Über\".");
  EXPECT_EQ(pathConflictWith(home + "/WORK/2024", folders), "That folder is inside \"Work\", which is already synced.");
  // The home contains both folders; the first in the list is the one named.
  EXPECT_EQ(pathConflictWith(home, folders), "That folder contains \"Work\", which is already synced.");
  EXPECT_EQ(pathConflictWith(home + "/Workshop", folders), "");
  // Reached through a link, the same directory is still the same folder.
  ASSERT_TRUE(mkdirAll(home + "/Work", 0755).ok());
  // The link lies outside the home and shares no text with the synced path, so only following it
  // can reveal the match.
  ASSERT_EQ(::symlink((home + "/Work").c_str(), tmp.sub("job").c_str()), 0);
  EXPECT_EQ(pathConflictWith(tmp.sub("job"), folders), "That folder is already synced as \"Work\".");
}

TEST_F(FolderChecks, SizeAndContentNotes) {
  const std::string d = tmp.sub("big");
  // One file short of the limit. The ten files added under .git and node_modules would pass it if
  // they were counted.
  makeFiles(d + "/deep/er", kManyFiles - 1);
  // Skipped directories do not count.
  makeFiles(d + "/.git", 5);
  makeFiles(d + "/node_modules", 5);
  EXPECT_EQ(sizeUp(d, std::chrono::minutes(5)), "");
  // The three items are deep, .git and node_modules: this counts the top level only and includes
  // directories that sizeUp skips.
  EXPECT_EQ(describeContents(d), "It already contains 3 items. They will be copied to your other devices too.");
  // One more file, in a different directory, brings the counted total to exactly kManyFiles, where
  // the warning starts.
  makeFiles(d + "/deep", 1);
  EXPECT_EQ(sizeUp(d, std::chrono::minutes(5)),
            "This folder has more than 50000 files. Syncing it will take a long time and use a lot of space on every "
            "machine.");
  // With no time allowed, the text about counting taking too long is given in place of the file
  // count.
  EXPECT_EQ(sizeUp(d, 0s),
            "This folder is very large (it took too long to count). Syncing it will take a long time and use a lot of "
            "space on every machine.");

  const std::string huge = tmp.sub("huge");
  ASSERT_TRUE(mkdirAll(huge, 0755).ok());
  int fd = ::open((huge + "/disk.img").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kManyBytes), 0);  // sparse: takes no space
  ::close(fd);
  // A single file is enough: sizes are taken from the file's length, not from the disk space it
  // uses.
  EXPECT_EQ(sizeUp(huge, std::chrono::minutes(5)),
            "This folder is over 50 GB. Syncing it will take a long time and use a lot of space on every machine.");
  EXPECT_EQ(describeContents(huge), "It already contains 1 item. It will be copied to your other devices too.");
  // A missing directory gives an empty text, as there are no contents to describe.
  EXPECT_EQ(describeContents(tmp.sub("empty-or-missing")), "");
}

}  // namespace
}  // namespace qlm
