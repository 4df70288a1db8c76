// Adding, joining and removing folders through the App, as the folders page
// does, with a real engine, real folder tasks and a real data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/app/app.h"
#include "core/base/crypto.h"
#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/proto/device.h"
#include "core/proto/device_id.h"
#include "core/sync/folder_state.h"
#include "tests/support/app_access.h"
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/sync/folder_fixture.h"

namespace qlm {
namespace {

// Gives a test an App on fresh home and data directories, so it can be closed and opened again on
// the same data to play a restart.
class FolderManagement : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mkdirAll(home, 0755).ok()); }
  // Also runs after a test that already stopped its App, so stop() has to bear a second call. The
  // pointer is null when a test ended before opening one.
  void TearDown() override {
    if (app) app->stop();
  }
  // The member hides the free function of the same name, hence the qualified call inside. It
  // returns a value, so gtest's ASSERT macros, which return void, cannot be used here. With start
  // false the engine is left unstarted.
  std::unique_ptr<App> openApp(bool start = true) {
    AppOptions o = testing::offlineOptions();
    o.Core.LANPort = -1;
    o.Core.BeaconPort = -1;
    auto a = qlm::openApp(data, o);
    EXPECT_TRUE(a.ok()) << a.error().message();
    if (start) {
      EXPECT_TRUE(a.value()->start().ok());
    }
    return std::move(a.value());
  }
  std::vector<Folder> configuredFolders() {
    // The lambda returns the vector by value, so the caller holds a copy that later changes to the
    // configuration do not touch.
    return engineOf(*app).withConfig([](const Config& c) { return c.Folders; });
  }
  // A file dated well in the past, so a scan records it at once.
  static void writeOld(const std::string& path, const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(path, text, 0644).ok());
    // The dates are set after the write, which would otherwise leave the file dated now. The first
    // element is the access time, the second the modification time.
    struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  }
  // Waits until the folder's first scan is over.
  std::shared_ptr<FolderState> scanned(const std::string& id) {
    auto st = engineOf(*app).folderState(id);
    EXPECT_NE(st, nullptr);
    // EXPECT does not end the function, so a null state has to be skipped by hand. The 60 seconds
    // are only an upper limit; the wait ends as soon as the scan does.
    if (st) {
      EXPECT_TRUE(st->scanned().wait(60s));
    }
    return st;
  }

  // The order of these members matters. The two paths are made from tmp and the scoped home from
  // home, and app comes last so that it is destroyed first, while its directories still exist.
  testing::TempDir tmp;
  std::string home = tmp.sub("home"), data = tmp.sub("data");
  testing::ScopedHome scopedHome{home};
  std::unique_ptr<App> app;
};

TEST_F(FolderManagement, AddedFolderIsConfiguredScannedAndShown) {
  app = openApp();
  const std::string docs = home + "/My Docs";
  ASSERT_TRUE(mkdirAll(docs, 0755).ok());
  writeOld(docs + "/a.txt", "hello");

  FolderCheck check = app->checkFolder(docs);
  EXPECT_EQ(check.problem, "");
  EXPECT_EQ(check.note, "It already contains 1 item. It will be copied to your other devices too.");
  // Added with a trailing slash, which must not reach the configuration: Dir is compared with the
  // plain path below.
  ASSERT_TRUE(app->addFolder(docs + "/").ok());

  auto folders = configuredFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].ID.size(), 16u);
  EXPECT_EQ(folders[0].Label, "My Docs");
  EXPECT_EQ(folders[0].Dir, docs);
  EXPECT_EQ(folders[0].Rel, "My Docs");
  // Saved at once, so a restart keeps it.
  auto saved = parseJson(readFile(data + "/config.json").value()).value();
  EXPECT_EQ(saved["folders"][0]["id"], folders[0].ID);

  // Without this wait the counts below could be read before the first scan had recorded a.txt,
  // whose five bytes are the expected size.
  auto st = scanned(folders[0].ID);
  Snapshot s = app->snapshot();
  ASSERT_EQ(s.Folders.size(), 1u);
  EXPECT_EQ(s.Folders[0].Label, "My Docs");
  EXPECT_EQ(s.Folders[0].StatusText, "Not on any other computer yet");
  EXPECT_EQ(s.Folders[0].Files, 1);
  EXPECT_EQ(s.Folders[0].Size, 5);
  EXPECT_FALSE(s.Folders[0].Missing);

  // The same folder again, in other letter case, inside it; refused places.
  ASSERT_TRUE(mkdirAll(docs + "/sub", 0755).ok());
  // No directory of this spelling was made in the test, so the refusal has to come from comparing
  // paths without regard to case.
  EXPECT_EQ(app->addFolder(home + "/my docs").error().message(), "That folder is already synced as \"My Docs\".");
  EXPECT_EQ(app->addFolder(docs + "/sub").error().message(),
            "That folder is inside \"My Docs\", which is already synced.");
  EXPECT_EQ(app->addFolder(home).error().message(),
            "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents.");
  EXPECT_EQ(app->addFolder("").error().message(), "No folder was chosen.");
  EXPECT_EQ(app->checkFolder(data).problem, "That folder holds Quillmoor data and cannot be synced.");
  // None of the refused calls above may have left an entry behind.
  EXPECT_EQ(configuredFolders().size(), 1u);

  // A missing folder shows as such; its counts stay.
  ASSERT_EQ(::rename(docs.c_str(), (home + "/moved").c_str()), 0);
  // No scan is awaited after the rename: the snapshot has to report the missing folder by itself,
  // while the file count still comes from what was indexed before.
  s = app->snapshot();
  EXPECT_TRUE(s.Folders[0].Missing);
  EXPECT_EQ(s.Folders[0].StatusText, "Folder not found");
  EXPECT_EQ(s.Folders[0].Files, 1);
  auto j = parseJson(s.toJson()).value();
  EXPECT_EQ(j["folders"][0]["missing"], true);
}

TEST_F(FolderManagement, NewFolderIsCreatedAndAFailedSaveLeavesNothingBehind) {
  app = openApp();
  // Neither Fresh nor Deep exists yet, so both levels have to be made.
  ASSERT_TRUE(app->addFolder(home + "/Fresh/Deep").ok());
  struct stat sb;
  EXPECT_EQ(::stat((home + "/Fresh/Deep").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));

  // The configuration cannot be written: a directory where its temporary
  // file goes.
  ASSERT_EQ(::mkdir((data + "/config.json.tmp").c_str(), 0700), 0);
  // The file inside makes the obstacle firm: a directory that is not empty can be neither removed
  // with rmdir nor replaced by a rename.
  ASSERT_TRUE(writeFileAtomic(data + "/config.json.tmp/x", "").ok());
  Status r = app->addFolder(home + "/Other");
  ASSERT_FALSE(r.ok());
  // The configuration in memory, the snapshot and the engine's running folders must agree after
  // the failure. The one folder left in each is Deep.
  EXPECT_EQ(configuredFolders().size(), 1u);
  EXPECT_EQ(app->snapshot().Folders.size(), 1u);
  EXPECT_EQ(engineOf(*app).folders().size(), 1u);
  // Once the configuration can be written again, the next change does not
  // bring the failed folder back.
  ASSERT_TRUE(std::filesystem::remove_all(data + "/config.json.tmp"));
  ASSERT_TRUE(app->addFolder(home + "/Third").ok());
  auto saved = parseJson(readFile(data + "/config.json").value()).value();
  // Saving writes the whole list, so an entry for Other left in memory would turn up here as a
  // third folder.
  ASSERT_EQ(saved["folders"].size(), 2u);
  EXPECT_EQ(saved["folders"][0]["label"], "Deep");
  EXPECT_EQ(saved["folders"][1]["label"], "Third");
}

TEST_F(FolderManagement, RemovedFolderKeepsItsFilesAndForgetsItsIndex) {
  app = openApp();
  const std::string docs = home + "/Docs";
  ASSERT_TRUE(mkdirAll(docs, 0755).ok());
  writeOld(docs + "/keep.txt", "x");
  ASSERT_TRUE(app->addFolder(docs).ok());
  const std::string id = configuredFolders()[0].ID;
  // Holding the shared pointer keeps the state alive after the engine drops the folder, so
  // removed() can still be asked below.
  auto st = scanned(id);
  // Both index files must exist first, or their absence after the removal would prove nothing.
  ASSERT_TRUE(readFile(data + "/index/" + id + ".json").ok());
  ASSERT_TRUE(readFile(data + "/index/" + id + ".root").ok());

  app->removeFolder(id);
  EXPECT_TRUE(st->removed());
  EXPECT_FALSE(readFile(data + "/index/" + id + ".json").ok());
  EXPECT_FALSE(readFile(data + "/index/" + id + ".root").ok());
  EXPECT_TRUE(readFile(docs + "/keep.txt").ok());
  EXPECT_TRUE(configuredFolders().empty());
  EXPECT_TRUE(app->snapshot().Folders.empty());
  EXPECT_FALSE(engineOf(*app).hasFolder(id));
  app->removeFolder(id);  // again: nothing happens

  // Added again: a new ID, indexed afresh.
  ASSERT_TRUE(app->addFolder(docs).ok());
  const std::string id2 = configuredFolders()[0].ID;
  EXPECT_NE(id2, id);
  scanned(id2);
  EXPECT_EQ(app->snapshot().Folders[0].Files, 1);
}

TEST_F(FolderManagement, JoiningNeedsAnOffer) {
  app = openApp();
  EXPECT_EQ(app->joinFolder("0123456789abcdef", home + "/Shared").error().message(),
            "That folder is not offered by any device right now.");
  // An ID shaped like a path would turn index/<id>.json into the configuration file itself. It
  // gets the same answer as an unknown ID, since no device offers it.
  EXPECT_EQ(app->joinFolder("../config", home + "/Shared").error().message(),
            "That folder is not offered by any device right now.");
  EXPECT_TRUE(app->snapshot().Available.empty());
}

TEST_F(FolderManagement, JoiningAnOfferedFolderKeepsItsIDAndLabel) {
  app = openApp();
  // Another computer of the account, on the device list, announcing two
  // folders; it has no link to this one.
  const Ed25519Priv priv = ed25519FromSeed(Ed25519Seed{7});
  Ed25519Pub pub;
  // An Ed25519 private key in this form is the 32-byte seed followed by the 32-byte public key, so
  // the second half is copied.
  std::copy(priv.begin() + 32, priv.end(), pub.begin());
  Device laptop;
  laptop.ID = deviceIDFromPub(pub);
  laptop.Name = "Laptop";
  laptop.Pub = pubText(pub);
  engineOf(*app).setDevices({laptop});
  PeerState offer;
  // Differs from the name on the device list on purpose: the snapshot below must show the listed
  // name, Laptop.
  offer.Name = "laptop-host";
  offer.Folders = {FolderInfo{"0123456789abcdef", "Shared Stuff", "Projects/Shared Stuff", 5},
                   FolderInfo{"fedcba9876543210", "Music", "", 6}};
  engineOf(*app).onPeerState(laptop.ID, offer);

  Snapshot s = app->snapshot();
  ASSERT_EQ(s.Available.size(), 2u);
  // Offers are sorted by label, so Music comes first although it was announced second.
  EXPECT_EQ(s.Available[0].Label, "Music");
  EXPECT_EQ(s.Available[1].ID, "0123456789abcdef");
  EXPECT_EQ(s.Available[1].From, "Laptop");
  EXPECT_EQ(s.Available[1].FromID, laptop.ID);
  EXPECT_FALSE(s.Available[1].Reachable);
  // The suggestion is this computer's home joined with the relative path that the other computer
  // announced.
  EXPECT_EQ(s.Available[1].SuggestedPath, home + "/Projects/Shared Stuff");

  const std::string where = home + "/Elsewhere/Shared";
  ASSERT_TRUE(app->joinFolder("0123456789abcdef", where).ok());
  auto folders = configuredFolders();
  ASSERT_EQ(folders.size(), 1u);
  // The ID and label come from the offer, but Rel follows the place chosen here, not the announced
  // Projects/Shared Stuff.
  EXPECT_EQ(folders[0], (Folder{"0123456789abcdef", "Shared Stuff", where, "Elsewhere/Shared"}));
  scanned("0123456789abcdef");
  s = app->snapshot();
  ASSERT_EQ(s.Available.size(), 1u);  // only Music is still offered
  ASSERT_EQ(s.Folders.size(), 1u);
  EXPECT_EQ(s.Folders[0].StatusText, "Waiting to reach Laptop");
  EXPECT_EQ(s.Folders[0].OnDevices, std::vector<std::string>{"Laptop"});
  // The laptop still announces this folder, but one that is already synced here no longer counts
  // as an offer.
  EXPECT_EQ(app->joinFolder("0123456789abcdef", home + "/Again").error().message(),
            "That folder is not offered by any device right now.");

  // The offering computer leaves the account: its offer goes with it.
  engineOf(*app).setDevices({});
  EXPECT_EQ(app->joinFolder("fedcba9876543210", home + "/Music").error().message(),
            "That folder is not offered by any device right now.");
}

TEST_F(FolderManagement, ConfiguredFoldersStartWithTheEngineAndShowBeforeIt) {
  app = openApp();
  // Added in reverse label order, so the sorted results below cannot come from the order of
  // adding.
  ASSERT_TRUE(app->addFolder(home + "/B-second").ok());
  ASSERT_TRUE(app->addFolder(home + "/a-first").ok());
  writeOld(home + "/a-first/f", "12345678");
  app->stop();
  // The old App must be gone before the next one opens the same data directory. Assigning alone
  // would not do, as openApp() runs before the pointer lets go of its old object.
  app.reset();

  // Not started (as `qlm snapshot` runs): the folders show with the counts
  // of their saved indexes.
  app = openApp(/*start=*/false);
  Snapshot s = app->snapshot();
  ASSERT_EQ(s.Folders.size(), 2u);
  EXPECT_EQ(s.Folders[0].Label, "a-first");  // by label, ignoring case
  EXPECT_EQ(s.Folders[1].Label, "B-second");
  // The engine runs no folder yet, so the two shown above come from the configuration.
  EXPECT_EQ(engineOf(*app).folders().size(), 0u);
  app.reset();

  app = openApp();
  auto running = engineOf(*app).folders();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0]->label(), "a-first");
  ASSERT_TRUE(running[0]->scanned().wait(60s));
  EXPECT_EQ(app->snapshot().Folders[0].Files, 1);
  EXPECT_EQ(app->snapshot().Folders[0].Size, 8);
}

TEST_F(FolderManagement, SnapshotDoesNotWaitForAFolderBusyScanning) {
  app = openApp();
  ASSERT_TRUE(app->addFolder(home + "/Busy").ok());
  auto st = scanned(configuredFolders()[0].ID);
  bool right = false;
  ASSERT_TRUE(testing::finishesWhileFolderBusy(*st, [&] {
    Snapshot s = app->snapshot();
    // The size is tested first, so an empty list makes the result false instead of being indexed.
    // The outcome is kept in a variable and checked once the call has returned.
    right = s.Folders.size() == 1 && s.Folders[0].StatusText == "Not on any other computer yet" &&
            engineOf(*app).folderStatus(s.Folders[0].ID) == s.Folders[0].StatusText;
  })) << "the snapshot waited for the folder's lock";
  EXPECT_TRUE(right);
}

TEST_F(FolderManagement, FolderWithAnUnsafeIDInTheConfigurationIsNotStarted) {
  ASSERT_TRUE(mkdirAll(data, 0700).ok());
  ASSERT_TRUE(mkdirAll(home + "/X", 0755).ok());
  // The file is written before the App opens, as the configuration is read then. The raw string is
  // split in two so that home can be put into the path.
  ASSERT_TRUE(writeFileAtomic(data + "/config.json",
                              R"({"name":"n","folders":[{"id":"../config","label":"X","path":")" + home + R"(/X"}]})")
                  .ok());
  app = openApp();
  EXPECT_TRUE(engineOf(*app).folders().empty());
  EXPECT_TRUE(app->snapshot().Folders.empty());
  // Stopped before the file is read, so that writes made while stopping are covered too.
  app->stop();
  EXPECT_TRUE(parseJson(readFile(data + "/config.json").value()).ok());  // never overwritten by an index
}

}  // namespace
}  // namespace qlm
