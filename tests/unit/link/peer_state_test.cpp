/*
 * Checks how a peer's announced state is screened and how it is encoded. acceptPeerState returns
 * false to refuse an announcement as a whole, or returns true after editing it in place, so the
 * tests read their own object again after the call. Folders that break a rule vanish from the list
 * and control characters in names and labels become question marks. encodePeerState is compared as
 * exact JSON text, so the order of its keys matters too.
 */
#include "core/link/peer_state.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

PeerState withFolders(size_t n) {
  PeerState st;
  st.Name = "Laptop";
  for (size_t i = 0; i < n; ++i) st.Folders.push_back({"f" + std::to_string(i), "L", "", 1});
  return st;
}

TEST(PeerState, WholeAnnouncementIgnoredOverTheLimits) {
  PeerState ok = withFolders(500);
  EXPECT_TRUE(acceptPeerState(ok));
  EXPECT_EQ(ok.Folders.size(), 500u);

  PeerState tooMany = withFolders(501);
  EXPECT_FALSE(acceptPeerState(tooMany));

  PeerState longName = withFolders(1);
  longName.Name = std::string(65, 'n');
  EXPECT_FALSE(acceptPeerState(longName));
  // Reuses the refused object with only the name shortened, so the length alone decides: 65 is
  // refused, 64 passes.
  longName.Name = std::string(64, 'n');
  EXPECT_TRUE(acceptPeerState(longName));

  PeerState reach = withFolders(1);
  reach.Reach.assign(201, "x");
  EXPECT_FALSE(acceptPeerState(reach));
  reach.Reach.assign(200, "x");
  EXPECT_TRUE(acceptPeerState(reach));
}

TEST(PeerState, FoldersBreakingARuleAreDroppedAndTheRestKept) {
  struct Case {
    FolderInfo f;
    bool kept;
  };
  const Case cases[] = {
      {{"0123456789abcdef", "Docs", "Documents/Docs", 1}, true},
      {{"Folder_ID-2", "x", "", 1}, true},
      {{std::string(64, 'a'), "x", "", 1}, true},
      {{std::string(65, 'a'), "x", "", 1}, false},
      {{"", "x", "", 1}, false},
      {{"../config", "x", "", 1}, false},
      {{"a/b", "x", "", 1}, false},
      {{"..", "x", "", 1}, false},
      {{"a.b", "x", "", 1}, false},
      {{"id\n", "x", "", 1}, false},
      {{"okid", "", "", 1}, false},
      {{"okid", std::string(200, 'l'), "", 1}, true},
      {{"okid", std::string(201, 'l'), "", 1}, false},
      {{"okid", "x", std::string(1000, 'r'), 1}, true},
      {{"okid", "x", std::string(1001, 'r'), 1}, false},
  };
  for (const Case& c : cases) {
    PeerState st;
    // The good folder comes first and must still be at index 0 afterwards, whatever happens to the
    // second one.
    st.Folders = {{"keep", "Kept", "", 2}, c.f};
    ASSERT_TRUE(acceptPeerState(st));
    ASSERT_GE(st.Folders.size(), 1u);
    EXPECT_EQ(st.Folders[0].ID, "keep");
    EXPECT_EQ(st.Folders.size(), c.kept ? 2u : 1u)
        << "id " << c.f.ID << " label " << c.f.Label.size() << " rel " << c.f.Rel.size();
  }
}

TEST(PeerState, ControlCharactersInNamesAndLabelsAreReplaced) {
  PeerState st;
  // Each control character becomes one question mark, so the text keeps its length; 0x7f counts as
  // one too.
  st.Name = "evil\nlinked to Office";
  st.Folders = {{"id", "a\rb\x7f", "", 0}};
  ASSERT_TRUE(acceptPeerState(st));
  EXPECT_EQ(st.Name, "evil?linked to Office");
  EXPECT_EQ(st.Folders[0].Label, "a?b?");
}

TEST(PeerState, SafeFolderIDs) {
  EXPECT_TRUE(safeFolderID("0123456789abcdef"));
  EXPECT_TRUE(safeFolderID("A-z_9"));
  EXPECT_FALSE(safeFolderID(""));
  EXPECT_FALSE(safeFolderID("."));
  EXPECT_FALSE(safeFolderID("a b"));
  EXPECT_FALSE(safeFolderID("é"));
}

TEST(PeerState, EncodingLeavesOutEmptyReachAndFalseRelay) {
  PeerState st{"Desk", {}, {}, false};
  // An empty folder list is still written, as [], unlike an empty reach.
  EXPECT_EQ(encodePeerState(st), R"({"name":"Desk","folders":[]})");
  st.Reach = {"a", "b"};
  st.Relay = true;
  st.Folders = {{"f", "L", "r", 9}};
  EXPECT_EQ(encodePeerState(st),
            R"({"name":"Desk","folders":[{"id":"f","label":"L","rel":"r","gen":9}],"reach":["a","b"],"relay":true})");
}

}  // namespace
}  // namespace qlm
