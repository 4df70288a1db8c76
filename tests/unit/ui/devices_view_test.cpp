// The Computers page's view model, from fixed snapshots.
#include "app/linux/devices_view.h"

#include <gtest/gtest.h>

namespace qlm::ui {
namespace {

// The defaults describe a Linux desktop that was never seen and has no status text. A test that
// depends on the platform, the text or the time has to pass its own, and a lastSeen of 0 means
// there is no time to show.
PeerStatus peer(std::string id, std::string name, DeviceState state, std::string text = "",
                std::string platform = "linux-desktop", int64_t lastSeen = 0) {
  PeerStatus p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Reach = state;
  p.Text = std::move(text);
  p.Platform = std::move(platform);
  p.LastSeen = lastSeen;
  return p;
}

// Comparing the titles as one list checks the order and the number of rows together.
std::vector<std::string> names(const DevicesView& v) {
  std::vector<std::string> out;
  for (const DeviceRowView& r : v.rows) out.push_back(r.title);
  return out;
}

// "zeta" would sort last by name, so its place at the top shows that this computer is exempt from
// the name order. The two alphas and the two betas differ only in case, which makes the sort's
// stability visible: "Alpha" precedes "alpha" because it comes first in the snapshot.
TEST(DevicesView, ThisComputerFirstThenByNameIgnoringCase) {
  Snapshot s;
  s.DeviceID = "me";
  s.Devices = {peer("b", "beta", DeviceState::lan), peer("x", "Alpha", DeviceState::lan),
               peer("me", "zeta", DeviceState::thisComputer), peer("b2", "BETA", DeviceState::offline),
               peer("c", "alpha", DeviceState::lan)};
  // The arguments after the snapshot are the IDs being removed, whether computers can be removed
  // at all, and the current time in milliseconds.
  DevicesView v = devicesView(s, {}, true, 0);
  // Equal names without case keep the snapshot's order.
  EXPECT_EQ(names(v), (std::vector<std::string>{"zeta", "Alpha", "alpha", "beta", "BETA"}));
  EXPECT_FALSE(v.rows[0].showMore);  // this computer cannot be removed here
  EXPECT_TRUE(v.rows[1].showMore);
}

// With an empty device list the row is made from the snapshot's own DeviceID and DeviceName. No
// platform comes with those, so the subtitle has no kind in front of "This computer".
TEST(DevicesView, ThisComputerIsShownBeforeAnyDeviceListArrives) {
  Snapshot s;
  s.DeviceID = "abcdefghijklmnop";
  s.DeviceName = "desk";
  s.ServiceState.Connected = true;
  DevicesView v = devicesView(s, {}, true, 0);
  // This has to be an ASSERT, since the lines below index rows[0] and must not run on an empty
  // list.
  ASSERT_EQ(v.rows.size(), 1u);
  EXPECT_EQ(v.rows[0].id, "abcdefghijklmnop");
  EXPECT_EQ(v.rows[0].title, "desk");
  EXPECT_EQ(v.rows[0].subtitle, "This computer");
  EXPECT_EQ(v.rows[0].tone, Tone::Good);
  EXPECT_EQ(v.rows[0].status, "Online");
}

// Kind and icon are decided separately: "freebsd-desktop" has no kind text but still gets an icon.
// Platforms without a laptop or server form, the empty one included, fall back to
// "computer-symbolic".
TEST(DevicesView, KindAndIcon) {
  struct {
    const char* platform;
    const char* kind;
    const char* icon;
  } cases[] = {
      {"linux-laptop", "Linux laptop", "computer-laptop-symbolic"},
      {"linux-desktop", "Linux desktop", "computer-symbolic"},
      {"linux-server", "Linux server", "network-server-symbolic"},
      {"linux", "Linux", "computer-symbolic"},
      {"windows-laptop", "Windows laptop", "computer-laptop-symbolic"},
      {"darwin-laptop", "MacBook", "computer-laptop-symbolic"},
      {"darwin-desktop", "Mac", "computer-symbolic"},
      {"darwin", "Mac", "computer-symbolic"},
      {"freebsd-desktop", "", "computer-symbolic"},
      {"", "", "computer-symbolic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deviceKind(c.platform), c.kind) << c.platform;
    // The icon name is a C string, so the contents are compared here, not the pointers.
    EXPECT_STREQ(deviceIcon(c.platform), c.icon) << c.platform;
  }
}

// The connection text passed to peer() stays out of the subtitle, which holds the kind and, for
// this computer, the words after the dot. The names are chosen so that sorting keeps the input
// order: "desk" leads as this computer, then "bsd" before "mac".
TEST(DevicesView, SubtitleOfThisAndOtherComputers) {
  Snapshot s;
  s.Devices = {peer("me", "desk", DeviceState::thisComputer, "This computer", "linux-laptop"),
               peer("o1", "bsd", DeviceState::lan, "Connected on this network", "freebsd-desktop"),
               peer("o2", "mac", DeviceState::lan, "Connected on this network", "darwin-laptop")};
  DevicesView v = devicesView(s, {}, true, 0);
  EXPECT_EQ(v.rows[0].subtitle, "Linux laptop · This computer");
  EXPECT_EQ(v.rows[1].subtitle, "");  // an unknown system: no kind
  EXPECT_EQ(v.rows[2].subtitle, "MacBook");
}

TEST(DevicesView, ToneAndTextByState) {
  // Times are in milliseconds. Three hours are 10,800,000, so the offline row below was last seen
  // at 1,749,989,200,000 and its age comes out as exactly 3 hours.
  const int64_t now = 1'750'000'000'000;
  const int64_t threeHours = 3 * 3600 * 1000;
  struct {
    PeerStatus p;
    bool connected;
    Tone tone;
    const char* text;
  } cases[] = {
      {peer("me", "a", DeviceState::thisComputer), true, Tone::Good, "Online"},
      {peer("me", "a", DeviceState::thisComputer), false, Tone::Waiting, "Not connected to the service"},
      {peer("o", "a", DeviceState::lan, "Connected on this network"), true, Tone::Good, "Connected on this network"},
      {peer("o", "a", DeviceState::direct, "Connected directly"), true, Tone::Good, "Connected directly"},
      {peer("o", "a", DeviceState::relay, "Connected through desk"), true, Tone::Good, "Connected through desk"},
      {peer("o", "a", DeviceState::connecting, "Connecting"), true, Tone::Busy, "Connecting"},
      {peer("o", "a", DeviceState::waiting, "Trying again soon"), true, Tone::Waiting, "Trying again soon"},
      {peer("o", "a", DeviceState::offline, "Offline", "", now - threeHours), true, Tone::Off,
       "Offline · last seen 3 hours ago"},
      {peer("o", "a", DeviceState::offline, "Offline", "", 0), true, Tone::Off, "Offline"},  // never seen
  };
  // This computer's status comes from the service connection, as its own text is empty in both
  // rows. The others show the text they were given, and only the offline one with a known time
  // gets its age appended.
  for (const auto& c : cases) {
    Snapshot s;
    s.ServiceState.Connected = c.connected;
    s.Devices = {c.p};
    DevicesView v = devicesView(s, {}, true, now);
    ASSERT_EQ(v.rows.size(), 1u);
    EXPECT_EQ(v.rows[0].tone, c.tone) << text(c.p.Reach);
    EXPECT_EQ(v.rows[0].status, c.text) << text(c.p.Reach);
  }
}

TEST(DevicesView, RemovingShowsBusyAndLocksTheMenu) {
  Snapshot s;
  s.Devices = {peer("me", "desk", DeviceState::thisComputer),
               peer("o1", "laptop", DeviceState::lan, "Connected on this network"),
               peer("o2", "nas", DeviceState::offline, "Offline")};
  // Naming "o2" as being removed overrides its offline tone and text, while "o1" keeps its own.
  // The rows stay in input order here, so index 2 is "nas".
  DevicesView v = devicesView(s, {"o2"}, true, 0);
  EXPECT_EQ(v.rows[1].status, "Connected on this network");
  EXPECT_TRUE(v.rows[1].moreSensitive);
  EXPECT_EQ(v.rows[2].tone, Tone::Busy);
  EXPECT_EQ(v.rows[2].status, "Removing…");
  EXPECT_FALSE(v.rows[2].moreSensitive);
  // A core that cannot remove computers offers no menu at all.
  for (const DeviceRowView& r : devicesView(s, {}, false, 0).rows) EXPECT_FALSE(r.showMore) << r.id;
}

// An account with an empty Display reads the same as no account at all, so the sentence never has
// a gap where the name would go. One snapshot is changed step by step, which leaves Display as the
// only difference between the last two descriptions.
TEST(DevicesView, DescriptionNamesTheAccount) {
  Snapshot s;
  EXPECT_EQ(devicesView(s, {}, true, 0).description,
            "Computers signed in to your account. Files go from one to another directly.");
  s.account = Account{"a1", "email", "", true};
  EXPECT_EQ(devicesView(s, {}, true, 0).description,
            "Computers signed in to your account. Files go from one to another directly.");
  s.account->Display = "ann@example.com";
  EXPECT_EQ(devicesView(s, {}, true, 0).description,
            "Computers signed in as ann@example.com. Files go from one to another directly.");
  EXPECT_EQ(removeHeading("laptop"), "Remove laptop from your account?");
}

}  // namespace
}  // namespace qlm::ui
