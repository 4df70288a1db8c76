// The Folders page's view model, from fixed snapshots.
#include "app/linux/folders_view.h"

#include <gtest/gtest.h>

namespace qlm::ui {
namespace {

// Passed to each call as the home directory, so the "~" in expected paths does not depend on the
// HOME of the machine that runs the tests.
const std::string kHome = "/home/ann";

// Label, directory and size are the same for each folder, so tests tell rows apart by id, status,
// file count and devices. The size of 5,200,000 is what rows print as "5.2 MB". Missing, Paused
// and the pull counters keep their defaults until a test sets them.
FolderView folder(std::string id, std::string status, int64_t files = 2, std::vector<std::string> on = {}) {
  FolderView f;
  f.ID = std::move(id);
  f.Label = "Photos";
  f.Dir = "/home/ann/Photos";
  f.StatusText = std::move(status);
  f.Files = files;
  f.Size = 5200000;
  f.OnDevices = std::move(on);
  return f;
}

// Only the id and Reachable vary: Reachable decides whether the row's subtitle gets "offline now"
// after the device name.
AvailableFolder offer(std::string id, bool reachable) {
  AvailableFolder a;
  a.ID = std::move(id);
  a.Label = "Music";
  a.From = "desk";
  a.Reachable = reachable;
  a.SuggestedPath = "/home/ann/Music";
  return a;
}

TEST(FoldersView, NothingAtAllShowsTheEmptyPage) {
  FoldersView v = foldersView(Snapshot{}, 0, kHome);
  EXPECT_STREQ(v.child, "empty");
  EXPECT_FALSE(v.showMine);
  EXPECT_FALSE(v.showOthers);
  EXPECT_FALSE(v.banner);
}

// Folders stays empty here. One group with rows is enough to leave the "empty" page, and a group
// without rows is hidden rather than shown blank.
TEST(FoldersView, OfferedFoldersAloneShowOnlyTheSecondGroup) {
  Snapshot s;
  s.Available = {offer("f1", true), offer("f2", false)};
  FoldersView v = foldersView(s, 0, kHome);
  EXPECT_STREQ(v.child, "list");
  EXPECT_FALSE(v.showMine);
  EXPECT_TRUE(v.showOthers);
  ASSERT_EQ(v.others.size(), 2u);
  EXPECT_EQ(v.others[0].id, "f1");
  EXPECT_EQ(v.others[0].title, "Music");
  EXPECT_EQ(v.others[0].subtitle, "On desk");
  EXPECT_EQ(v.others[1].subtitle, "On desk · offline now");
}

TEST(FoldersView, FolderRowsInSnapshotOrder) {
  Snapshot s;
  // The ids are given as "b" then "a", so a view that sorted them would fail. The first folder
  // also covers the singular "1 file" and the missing "also on" part when no device has it; the
  // second covers the thousands separator and a joined list of three names.
  s.Folders = {folder("b", "Up to date", 1),
               folder("a", "Syncing with desk (1 of 3)", 1234, {"desk", "laptop", "nas"})};
  // Outside kHome, so this path must be shown in full instead of being shortened with "~".
  s.Folders[1].Dir = "/media/disk/Photos";
  FoldersView v = foldersView(s, 0, kHome);
  EXPECT_STREQ(v.child, "list");
  EXPECT_TRUE(v.showMine);
  EXPECT_FALSE(v.showOthers);
  ASSERT_EQ(v.mine.size(), 2u);
  EXPECT_EQ(v.mine[0].id, "b");
  EXPECT_EQ(v.mine[0].subtitle, "~/Photos\n1 file · 5.2 MB");
  EXPECT_EQ(v.mine[0].tone, Tone::Good);
  EXPECT_EQ(v.mine[0].status, "Up to date");
  // Only the subtitle is shortened; path keeps the full directory, which "~/Photos" could not
  // stand in for in a file system call.
  EXPECT_EQ(v.mine[0].path, "/home/ann/Photos");
  EXPECT_EQ(v.mine[1].subtitle, "/media/disk/Photos\n1,234 files · 5.2 MB · also on desk, laptop and nas");
  EXPECT_EQ(v.mine[1].tone, Tone::Busy);
}

// Missing is set apart from the text and wins over it: "Up to date" gives Good or Problem
// depending on that flag alone. Text that matches no known status falls back to Off, the empty
// string included.
TEST(FoldersView, ToneFollowsTheStatusText) {
  struct {
    const char* status;
    bool missing;
    Tone want;
  } cases[] = {
      {"Up to date", false, Tone::Good},
      {"Up to date", true, Tone::Problem},  // a missing folder, whatever its text
      {"Folder not found on this device. Nothing is synced until it is back.", true, Tone::Problem},
      {"Problem syncing with desk: file changed, try again", false, Tone::Problem},
      {"Syncing with desk (2 of 7)", false, Tone::Busy},
      {"Waiting to reach desk", false, Tone::Waiting},
      {"Not on any other computer yet", false, Tone::Off},
      {"Up to date.", false, Tone::Off},  // only the exact text is good
      {"up to date", false, Tone::Off},
      {"", false, Tone::Off},
  };
  for (const auto& c : cases) {
    FolderView f = folder("x", c.status);
    f.Missing = c.missing;
    EXPECT_EQ(folderTone(f), c.want) << c.status << " missing=" << c.missing;
  }
}

// The second argument is in milliseconds and the limit is strict: 8000 shows no banner, 8001 does.
// The time counts only while signed in and not connected, so 60000 shows nothing in the other two
// states.
TEST(FoldersView, BannerAfterEightSecondsWithoutService) {
  struct {
    bool signedIn, connected;
    int64_t since;
    bool want;
  } cases[] = {
      {true, false, 8001, true},
      {true, false, 8000, false},  // more than 8 seconds
      {true, true, 60000, false},
      {false, false, 60000, false},  // nothing to connect while signed out
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.SignedIn = c.signedIn;
    s.ServiceState.Connected = c.connected;
    EXPECT_EQ(foldersView(s, c.since, kHome).banner, c.want) << c.signedIn << c.connected << c.since;
  }
}

TEST(FoldersView, ProgressOnlyWhileAPullHasWorkLeft) {
  Snapshot s;
  s.SignedIn = true;
  s.Folders.push_back(folder("idle", "Up to date"));
  // The bar follows bytes, not files: (2.0 GB - 1.2 GB) / 2.0 GB is 0.4, while the file counts
  // would give 2 of 14, about 0.14. The 125 seconds read as "about 2 minutes".
  FolderView busy = folder("busy", "Syncing with desk (3 of 14)");
  busy.FilesToPull = 14;
  busy.BytesToPull = 2'000'000'000;
  busy.FilesLeft = 12;
  busy.BytesLeft = 1'200'000'000;
  busy.SecondsLeft = 125;
  s.Folders.push_back(busy);
  // A copy of busy, so it needs an id of its own. One file and 999 bytes check the singular and
  // the smallest unit, and the negative time drops the whole "about ... remaining" part along with
  // its comma.
  FolderView early = busy;
  early.ID = "early";
  early.FilesLeft = 1;
  early.BytesLeft = 999;
  early.SecondsLeft = -1;  // not steady yet: no time shown
  s.Folders.push_back(early);
  // Still has the same work left as busy, so the pause alone must hide the progress.
  FolderView paused = busy;
  paused.ID = "paused";
  paused.Paused = true;
  s.Folders.push_back(paused);
  FoldersView v = foldersView(s, 0, kHome);
  ASSERT_EQ(v.mine.size(), 4u);
  EXPECT_FALSE(v.mine[0].showProgress);
  EXPECT_TRUE(v.mine[1].showProgress);
  EXPECT_EQ(v.mine[1].progressText, "12 files, 1.2 GB left, about 2 minutes remaining");
  EXPECT_DOUBLE_EQ(v.mine[1].fraction, 0.4);
  EXPECT_TRUE(v.mine[2].showProgress);
  EXPECT_EQ(v.mine[2].progressText, "1 file, 999 bytes left");
  EXPECT_FALSE(v.mine[3].showProgress);
  EXPECT_TRUE(v.mine[3].paused);
}

TEST(FoldersView, DialogTexts) {
  // This heading is given a path and names its last component; the other texts are given the label
  // as it is.
  EXPECT_EQ(addConfirmHeading("/home/ann/Big Photos"), "Sync “Big Photos”?");
  EXPECT_EQ(stopHeading("Photos"), "Stop syncing “Photos”?");
  EXPECT_EQ(joinHeading("Music"), "Sync “Music” here?");
  EXPECT_EQ(joinBody("Music", "desk"),
            "“Music” from desk will be kept the same here and on your other computers that have it.");
  EXPECT_EQ(chooseLocationTitle("Music"), "Choose where to keep “Music”");
}

TEST(FoldersView, ChosenLocationIsANewSubfolderNamedSafelyAfterTheLabel) {
  // The label is appended to the chosen folder, and the result is shortened with "~" only when it
  // lies under kHome.
  EXPECT_EQ(keepInPath("/home/ann/Backup", "Music", kHome), "~/Backup/Music");
  EXPECT_EQ(keepInPath("/srv", "Music", kHome), "/srv/Music");
  // The label comes from another computer: it never leaves the chosen folder.
  EXPECT_EQ(keepInPath("/home/ann/Backup", "../../.ssh", kHome), "~/Backup/_.._.ssh");
  // A slash inside the label becomes an underscore, so "a/b" makes one subfolder and not two
  // nested ones.
  EXPECT_EQ(keepInPath("/home/ann/Backup", "a/b", kHome), "~/Backup/a_b");
}

// The first argument is the problem text, empty when there is none; the second is the typed
// location. Both must pass: a location of blanks counts as none, and a problem blocks even a
// well-formed path.
TEST(FoldersView, SyncHereNeedsALocationWithoutProblem) {
  EXPECT_TRUE(joinAllowed("", "~/Music"));
  EXPECT_FALSE(joinAllowed("", "   "));
  EXPECT_FALSE(joinAllowed("This folder is inside another synced folder.", "~/Music"));
}

TEST(FoldersView, OnlyTheNewestCheckCounts) {
  CheckCounter c;
  // Each begin() makes the tokens handed out before it stale, so a slow answer for an earlier path
  // cannot replace the answer for the one typed last.
  uint64_t first = c.begin();
  uint64_t second = c.begin();
  EXPECT_FALSE(c.current(first));  // its answer arrives late and is dropped
  EXPECT_TRUE(c.current(second));
}

}  // namespace
}  // namespace qlm::ui
