/*
 * Checks how the folder lists of other computers become the offers shown here, the status of an
 * idle folder and the names of those who have it. The peers are plain values, with no engine or
 * disk behind them, and the tests change the linked flag in place and call again to show what
 * depends on it.
 */
#include "core/sync/folder_peers.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

// The struct takes listed before linked, while this helper takes listed last.
PeerFolders peer(std::string id, std::string name, bool linked, std::vector<FolderInfo> folders, bool listed = true) {
  return PeerFolders{std::move(id), std::move(name), listed, linked, std::move(folders)};
}

TEST(FolderPeers, OffersPreferALinkedComputerAndSkipWhatIsSyncedHere) {
  const FolderInfo photos{"p1", "photos", "Pictures", 10};
  const FolderInfo work{"w1", "Work", "", 20};
  const FolderInfo mine{"m1", "Mine", "", 30};
  std::vector<PeerFolders> peers = {
      peer("aaaaaaaaaaaaaaaa", "Laptop", false, {photos, mine}),
      peer("bbbbbbbbbbbbbbbb", "Desktop", true, {photos, work}),
      peer("cccccccccccccccc", "Gone", true, {FolderInfo{"x1", "Ex", "", 1}}, /*listed=*/false),
  };
  auto out = networkFolders(peers, [](const std::string& id) { return id == "m1"; });
  // Mine is dropped by the callback and Ex because its computer is not listed; the two offers of
  // photos become one.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "p1");  // "photos" sorts before "Work" without regard to case
  EXPECT_EQ(out[0].From, "Desktop");
  EXPECT_EQ(out[0].FromID, "bbbbbbbbbbbbbbbb");
  EXPECT_TRUE(out[0].Reachable);
  EXPECT_EQ(out[0].Rel, "Pictures");
  EXPECT_EQ(out[1].ID, "w1");

  // Nobody linked: the first offer stays.
  peers[1].linked = false;
  out = networkFolders(peers, [](const std::string&) { return false; });
  EXPECT_EQ(out[0].From, "Laptop");  // photos, offered first by Laptop
  EXPECT_FALSE(out[0].Reachable);
}

TEST(FolderPeers, IdleStatusAndWhoHasTheFolder) {
  const FolderInfo f{"f1", "Docs", "", 1};
  EXPECT_EQ(idleStatus({}, "f1"), "Not on any other computer yet");
  std::vector<PeerFolders> peers = {peer("zzzzzzzzzzzzzzzz", "Zed", false, {f}),
                                    peer("bbbbbbbbbbbbbbbb", "Bee", false, {f}),
                                    peer("aaaaaaaaaaaaaaaa", "Other", true, {})};
  // Other has the smallest ID and a link, but does not hold f1, so neither counts.
  EXPECT_EQ(idleStatus(peers, "f1"), "Waiting to reach Bee");  // smallest device ID
  peers[0].linked = true;
  EXPECT_EQ(idleStatus(peers, "f1"), "Up to date");
  peers.push_back(peer("cccccccccccccccc", "Bee", false, {f}));
  auto who = folderDevices(peers);
  // Names are sorted, and two computers of the same name both stay.
  EXPECT_EQ(who["f1"], (std::vector<std::string>{"Bee", "Bee", "Zed"}));
  EXPECT_EQ(who.count("nothing"), 0u);
}

}  // namespace
}  // namespace qlm
