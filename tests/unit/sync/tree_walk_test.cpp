// The bounded walk of a directory tree: readdir order depth first, few
// descriptors however deep, and a directory that is opened again only when
// it is still the same one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/sync/beneath.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/sync/deep_tree.h"

namespace qlm {
namespace {

struct Walked {
  std::vector<std::string> items;
  std::vector<std::string> incomplete;
  size_t mostOpen = 0;
};

// Walks `root`, entering every directory; `after(rel)` runs once a
// directory was entered.
template <class F>
Walked walkAll(const std::string& root, size_t maxOpen, F&& after) {
  Walked out;
  TreeWalk w{UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), maxOpen};
  for (TreeWalk::Step s; (s = w.next()) != TreeWalk::kDone;) {
    out.mostOpen = std::max(out.mostOpen, w.openDirs());
    if (s == TreeWalk::kIncomplete) {
      out.incomplete.push_back(w.rel());
      continue;
    }
    out.items.push_back(w.rel());
    struct stat st;
    if (::fstatat(w.dirFd(), w.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      const std::string rel = w.rel();
      if (w.enter()) after(rel);
      out.mostOpen = std::max(out.mostOpen, w.openDirs());
    }
  }
  return out;
}

// Every directory holds files made before and after its subdirectory, so
// whatever the file system's readdir order, some are read after the walk
// came back from below.
std::vector<std::string> someFiles() {
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) names.push_back("file" + std::to_string(i));
  return names;
}

TEST(TreeWalk, DeepTreeIsWalkedWholeWithFewDescriptors) {
  testing::TempDir tmp;
  const std::string root = tmp.sub("root");
  struct Remove {
    std::string p;
    ~Remove() { testing::removeTree(p); }
  } cleanup{root};
  constexpr int kLevels = 400;
  testing::makeChain(root, kLevels, "d", {"f1", "f2"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Walked w = walkAll(root, 8, [](const std::string&) {});
  EXPECT_EQ(w.items.size(), static_cast<size_t>(3 * kLevels));
  EXPECT_TRUE(w.incomplete.empty());
  EXPECT_LE(w.mostOpen, 8u);
  // Depth first: every path comes after its directory's.
  std::set<std::string> seen;
  for (const std::string& rel : w.items) {
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) {
      EXPECT_TRUE(seen.count(rel.substr(0, slash))) << rel.size();
    }
    EXPECT_TRUE(seen.insert(rel).second);
  }
}

// The directories among `dirs` that still had entries to give after the
// walk came back from their subdirectory `sub`, in a walk that entered all.
std::set<std::string> comeBackTo(const Walked& w, const std::vector<std::string>& dirs, const std::string& sub) {
  std::set<std::string> out;
  for (const std::string& d : dirs) {
    auto at = std::find(w.items.begin(), w.items.end(), d + "/" + sub);
    for (auto it = at; it != w.items.end(); ++it) {
      if (it->rfind(d + "/", 0) == 0 && it->find('/', d.size() + 1) == std::string::npos) out.insert(d);
    }
  }
  return out;
}

// A directory the walk had to close is replaced, by a link to a directory
// elsewhere or by another directory, before the walk comes back to it: what
// is in the replacement is never walked, and the directories that could
// not be opened again are reported as not read whole.
TEST(TreeWalk, DirectoryReplacedWhileClosedIsNeverFollowed) {
  for (const bool byLink : {true, false}) {
    SCOPED_TRACE(byLink ? "replaced by a link" : "replaced by another directory");
    testing::TempDir tmp;
    const std::string root = tmp.sub("root");
    const std::string elsewhere = tmp.sub("elsewhere");
    testing::makeChain(root, 1, "a", someFiles());
    testing::makeChain(root + "/a", 3, "b", someFiles());
    testing::makeChain(elsewhere, 3, "b", {"secret1", "secret2"});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The same tree unchanged, for the readdir order.
    const std::set<std::string> expected =
        comeBackTo(walkAll(root, 2, [](const std::string&) {}), {"a/b", "a/b/b"}, "b");
    if (expected.empty()) {
      GTEST_SKIP() << "this readdir order leaves nothing to come back to";
    }

    bool swapped = false;
    Walked w = walkAll(root, 2, [&](const std::string& rel) {
      if (rel != "a/b/b/b" || swapped) return;
      swapped = true;
      ASSERT_EQ(::rename((root + "/a/b").c_str(), tmp.sub("moved").c_str()), 0);
      if (byLink) {
        ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/a/b").c_str()), 0);
      } else {
        ASSERT_EQ(::rename(elsewhere.c_str(), (root + "/a/b").c_str()), 0);
      }
    });
    ASSERT_TRUE(swapped);
    for (const std::string& rel : w.items) EXPECT_EQ(rel.find("secret"), std::string::npos) << rel;
    EXPECT_EQ(std::set<std::string>(w.incomplete.begin(), w.incomplete.end()), expected);
    EXPECT_LE(w.mostOpen, 2u);
  }
}

}  // namespace
}  // namespace qlm
