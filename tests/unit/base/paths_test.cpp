/*
 * Checks path handling as pure text: the paths in the tables need not exist on disk.
 */
#include "core/base/paths.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

// ".." removes the element before it, is dropped at the root, and stays when nothing is left to
// remove: "a/../.." gives "..".
TEST(Paths, CleanFollowsLexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},         {"dir/", "dir"}, {"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"../../a", "../../a"},
      {"a/../..", ".."}, {"/", "/"},      {"//a//", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Paths, RelMatchesLexicalSemantics) {
  // Whole elements are compared, not characters: "/a/b" and "/a/bc" share only "/a", hence
  // "../bc".
  struct Case {
    const char* base;
    const char* targ;
    const char* out;
  } cases[] = {
      {"/home/u", "/home/u", "."},          {"/home/u", "/home/u/a/b", "a/b"}, {"/home/u", "/home", ".."},
      {"/home/u", "/srv/x", "../../srv/x"}, {"/a/b", "/a/bc", "../bc"},        {".", "a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(relPath(c.base, c.targ).value(), c.out) << c.targ;
  EXPECT_FALSE(relPath("/a", "b").ok());
  // Getting from "../a" to "b" would take the current directory's own name, which the text does
  // not hold.
  EXPECT_FALSE(relPath("../a", "b").ok());
}

TEST(Paths, DirAndBase) {
  EXPECT_EQ(dirName("/a/b/c"), "/a/b");
  EXPECT_EQ(dirName("c"), ".");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(joinPath("/a", "../b"), "/b");
  EXPECT_EQ(joinPath("", "x/"), "x");
}

}  // namespace
}  // namespace qlm
