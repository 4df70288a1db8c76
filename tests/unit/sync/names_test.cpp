/*
 * Checks the rules that decide which names are left out of syncing and which relative paths are
 * accepted. Names are tried in pairs of near matches, and the path limits are tried exactly at the
 * limit and one step past it.
 */
#include "core/sync/names.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/sync/deep_tree.h"

namespace qlm {
namespace {

TEST(Names, IgnoredNames) {
  for (const char* n :
       {".qlmplus", ".DS_Store", "Thumbs.db", ".quillmoor", "desktop.ini", ".qlmplus-tmp-0123456789ab", "~$report.docx",
        ".~lock.notes.odt#", "a.tmp", "B.TMP", "x.crdownload", "y.Part", "z.partial", "w.DOWNLOAD"}) {
    EXPECT_TRUE(ignoredName(n)) << n;
  }
  // Whole names are compared with their case, so "thumbs.db" is not ignored while "Thumbs.db" is.
  // Endings match in any case, as "B.TMP" and "y.Part" above show.
  for (const char* n : {"notes.txt", "tmp", "part", "Desktop.ini.bak", "thumbs.db", "a.tmpx", "~report"}) {
    EXPECT_FALSE(ignoredName(n)) << n;
  }
  for (const char* n :
       {".git", "node_modules", ".quillmoor", ".qlmplus", "$RECYCLE.BIN", "System Volume Information"}) {
    EXPECT_TRUE(skippedDirName(n)) << n;
  }
  EXPECT_FALSE(skippedDirName(".github"));
}

TEST(Names, SafeRelativePaths) {
  for (std::string p : {"a", "a/b/c.txt", "é/ü", "...", "a..b/.hidden"}) EXPECT_TRUE(safeRel(p)) << p;
  // The last string is given its length of 5, because otherwise it would end at the NUL and read
  // as the harmless "nul".
  const std::string bad[] = {
      "",     "/etc/passwd", "a//b",  "a/",      "./a",       "a/./b",     "a/../b",  "..",
      "a\\b", "c:",          "a/b:c", "bad\xff", "tab\there", "new\nline", "del\x7f", std::string("nul\0x", 5)};
  for (const std::string& p : bad) EXPECT_FALSE(safeRel(p)) << p;
}

TEST(Names, DepthAndLengthLimits) {
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {testing::nestedPath(kMaxPathDepth, "d"), true},  {testing::nestedPath(kMaxPathDepth + 1, "d"), false},
      {testing::nestedPath(8000, "d"), false},          {testing::pathOfBytes(kMaxPathBytes), true},
      {testing::pathOfBytes(kMaxPathBytes + 1), false}, {std::string(kMaxPathBytes + 1, 'z'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safeRel(c.path), c.safe) << c.path.size() << " bytes";
  }
  // Confirms that the helper built a path of exactly the permitted length; a shorter one would
  // pass above without testing the limit.
  EXPECT_EQ(cases[3].path.size(), kMaxPathBytes);
}

}  // namespace
}  // namespace qlm
