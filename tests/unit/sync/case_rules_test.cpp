/*
 * Tests how names that differ only in case are compared, first as plain strings and then on disk.
 * The disk checks ask whether a folder's file system ignores case, how a name is really spelled
 * there, and which existing path a new one would clash with. FoldingReader plays a file system
 * that ignores case; the same calls without it read the real temporary directory, which these
 * tests expect to be case-sensitive.
 */
#include "core/sync/case_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/fs.h"
#include "core/sync/casefold.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/sync/folding_reader.h"

namespace qlm {
namespace {

TEST(CaseFold, SimpleFoldingFromTheUnicodeTable) {
  EXPECT_TRUE(equalFold("Straße.TXT", "STRAẞE.txt"));  // ẞ folds to ß (simple)
  EXPECT_FALSE(equalFold("Straße", "STRASSE"));        // full folding (ß = ss) is not used
  EXPECT_TRUE(equalFold("\u212A", "k"));               // Kelvin sign
  EXPECT_TRUE(equalFold("ΣΊΣΥΦΟΣ", "σίσυφος"));        // final sigma folds like sigma
  EXPECT_TRUE(equalFold("Ǆ", "ǆ"));
  EXPECT_FALSE(equalFold("a", "ab"));
  EXPECT_FALSE(equalFold("bad\xfe", "bad\xff"));  // invalid bytes match only themselves
  EXPECT_TRUE(equalFold("bad\xfe", "BAD\xfe"));
  EXPECT_EQ(foldCase("ÀB/Cd"), "àb/cd");
  EXPECT_EQ(swapCase("Ab1é\xff"), "aB1É\xff");
}

class CaseRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkdirAll(tmp.sub("Docs/sub"), 0755).ok());
    ASSERT_TRUE(writeFileAtomic(tmp.sub("Docs/sub/file.txt"), "x").ok());
    ASSERT_TRUE(mkdirAll(tmp.sub("Empty"), 0755).ok());
    // A name of digits has no other case to try, so nothing can be learnt from it.
    ASSERT_TRUE(mkdirAll(tmp.sub("Blank/123"), 0755).ok());
  }
  qlm::testing::TempDir tmp;
  qlm::testing::FoldingReader folding;
};

TEST_F(CaseRules, DetectsAFileSystemThatIgnoresCase) {
  EXPECT_TRUE(caseInsensitive(tmp.sub("Docs"), folding));
  EXPECT_FALSE(caseInsensitive(tmp.sub("Docs")));
  // An empty folder decides through its own name in its parent.
  EXPECT_TRUE(caseInsensitive(tmp.sub("Empty"), folding));
  EXPECT_FALSE(caseInsensitive(tmp.sub("Empty")));
  // Nothing with letters to try: case-sensitive.
  EXPECT_FALSE(caseInsensitive(tmp.sub("Blank/123"), folding));
}

TEST_F(CaseRules, RealNamePrefersAnExactMatch) {
  // Now file.txt and File.txt exist side by side, and each must be found under its own spelling.
  ASSERT_TRUE(writeFileAtomic(tmp.sub("Docs/sub/File.txt"), "y").ok());
  EXPECT_EQ(realName(tmp.sub("Docs/sub"), "File.txt").value(), "File.txt");
  EXPECT_EQ(realName(tmp.sub("Docs/sub"), "file.txt").value(), "file.txt");
  // Both files match equally well, so only the presence of an answer is checked, not which one it
  // is.
  EXPECT_TRUE(realName(tmp.sub("Docs/sub"), "FILE.txt").value().has_value());
  EXPECT_FALSE(realName(tmp.sub("Docs/sub"), "other").value().has_value());
  // A missing directory is a successful answer with no name in it, not an error.
  EXPECT_FALSE(realName(tmp.sub("Docs/none"), "x").value().has_value());
  EXPECT_FALSE(realName(tmp.sub("Docs/sub/file.txt"), "x").value().has_value());  // not a directory
}

TEST_F(CaseRules, CaseClashNamesThePathOnDisk) {
  const std::string folder = tmp.sub("Docs");
  EXPECT_EQ(caseClash(folder, "sub/file.txt").value(), "");
  // The answer stops at the first component that differs, so it is "sub" and not the whole path.
  EXPECT_EQ(caseClash(folder, "Sub/file.txt").value(), "sub");
  EXPECT_EQ(caseClash(folder, "sub/File.txt").value(), "sub/file.txt");
  // `new` does not exist, so nothing beneath it can clash.
  EXPECT_EQ(caseClash(folder, "sub/new/File.txt").value(), "");
  EXPECT_EQ(caseClash(folder, "other/x").value(), "");
}

}  // namespace
}  // namespace qlm
