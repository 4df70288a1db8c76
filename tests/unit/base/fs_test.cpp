/*
 * Checks atomic replacement, read errors and directory creation on real files, each test in its
 * own temporary directory.
 */
#include "core/base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

TEST(Fs, AtomicWriteReplacesWithExactModeAndNoTemporaryLeft) {
  testing::TempDir d;
  std::string p = d.sub("f.json");
  ASSERT_TRUE(writeFileAtomic(p, "one", 0600).ok());
  // The second write goes over an existing file, so this covers replacing as well as creating.
  ASSERT_TRUE(writeFileAtomic(p, "two", 0600).ok());
  EXPECT_EQ(readFile(p).value(), "two");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(::access((p + ".tmp").c_str(), F_OK), 0);
}

TEST(Fs, LeftoverTemporaryLinkIsNotFollowed) {
  testing::TempDir d;
  std::string victim = d.sub("victim");
  ASSERT_TRUE(writeFileAtomic(victim, "keep", 0644).ok());
  std::string p = d.sub("secret");
  // Plants a link at the temporary name that the write uses. Writing through it would put "secret"
  // into the victim file, so the victim must still read "keep" afterwards.
  ASSERT_EQ(::symlink(victim.c_str(), (p + ".tmp").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(p, "secret", 0600).ok());
  EXPECT_EQ(readFile(victim).value(), "keep");
  EXPECT_EQ(readFile(p).value(), "secret");
}

TEST(Fs, ReadErrorsTellMissingFromOtherFailures) {
  testing::TempDir d;
  auto missing = readFile(d.sub("nope"));
  EXPECT_TRUE(missing.error().is(kErrNotExist));
  auto dir = readFile(d.path());
  ASSERT_FALSE(dir.ok());
  // The directory exists, so its failure must not look like a missing file, which callers may
  // treat differently.
  EXPECT_FALSE(dir.error().is(kErrNotExist));
  EXPECT_EQ(dir.error().message(), "read " + d.path() + ": is a directory");
}

TEST(Fs, MkdirAllCreatesParentsAndRefusesFiles) {
  testing::TempDir d;
  EXPECT_TRUE(mkdirAll(d.sub("a/b/c"), 0700).ok());
  // Directories that already exist are a success, so the call can be repeated.
  EXPECT_TRUE(mkdirAll(d.sub("a/b/c"), 0700).ok());
  ASSERT_TRUE(writeFileAtomic(d.sub("file"), "x").ok());
  // A regular file stands where a parent directory is needed.
  EXPECT_FALSE(mkdirAll(d.sub("file/sub"), 0700).ok());
}

}  // namespace
}  // namespace qlm
