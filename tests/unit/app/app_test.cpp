/*
 * Checks an App without any service: its first snapshot, the merging of change notices, the weight
 * of saved settings against given ones, a failed open, and the pruning of old recovered files.
 * Each test has its own temporary directory. The Apps that are started use the offline options;
 * the one opened with plain defaults is only inspected. A test that opens a directory twice must
 * first reset the earlier App, which holds it.
 */
#include "core/app/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/base/fs.h"
#include "core/base/json.h"
#include "tests/support/app_access.h"
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

TEST(App, SnapshotOfAFreshDataDirectoryNamesThisDevice) {
  testing::TempDir d;
  auto app = openApp(d.sub("data"), testing::offlineOptions());
  ASSERT_TRUE(app.ok()) << app.error().message();
  ASSERT_TRUE(app.value()->start().ok());
  Snapshot s = app.value()->snapshot();
  EXPECT_EQ(s.DeviceID, app.value()->identity().id());
  // Filled with zeros and passed as one byte shorter, so a host name that is cut off still ends in
  // a zero.
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(s.DeviceName, defaultDeviceName(host));
  EXPECT_FALSE(s.SignedIn);
  auto j = parseJson(s.toJson()).value();
  EXPECT_EQ(j["device_id"], s.DeviceID);
  // With no folders the field is an empty array, neither null nor left out.
  EXPECT_EQ(j["folders"], Json::array());
  // The LAN listener runs (on a port the system chose); nothing else does.
  EXPECT_EQ(j["network"], (Json{{"tcp_port", engineOf(*app.value()).lanPort()}}));
  EXPECT_GT(engineOf(*app.value()).lanPort(), 0);
  // Unlike the folders, these keys are missing altogether when there is nothing to tell.
  EXPECT_FALSE(j.contains("account"));
  EXPECT_FALSE(j.contains("sign_in_error"));
  app.value()->stop();
  app.value()->stop();  // harmless
  EXPECT_TRUE(engineOf(*app.value()).isStopped());
}

TEST(App, TenNotifiesGiveOneWakeUp) {
  testing::TempDir d;
  auto app = openApp(d.path(), testing::offlineOptions()).value();
  for (int i = 0; i < 10; ++i) app->notify();
  EXPECT_TRUE(app->waitChanged(1s));
  // The first wait took the one notice that all ten calls left, so this one runs into its 100 ms
  // limit.
  EXPECT_FALSE(app->waitChanged(100ms));
  engineOf(*app).update();  // the engine's change callback reaches the App
  EXPECT_TRUE(app->waitChanged(1s));
}

TEST(App, RemovedAccountIsNotSignedIn) {
  testing::TempDir d;
  ASSERT_TRUE(mkdirAll(d.path(), 0700).ok());
  // Holds an account and the removed flag together: the snapshot must still show the account but
  // not count it as signed in.
  ASSERT_TRUE(
      writeFileAtomic(
          d.sub("config.json"),
          R"({"name":"n","account":{"id":"a","provider":"email","display":"me@x"},"removed":true,"service":"https://cfg"})")
          .ok());
  auto app = openApp(d.path(), testing::offlineOptions()).value();
  ASSERT_TRUE(app->start().ok());
  Snapshot s = app->snapshot();
  EXPECT_FALSE(s.SignedIn);
  EXPECT_TRUE(s.Removed);
  ASSERT_TRUE(s.account.has_value());
  EXPECT_EQ(s.account->Display, "me@x");
  EXPECT_EQ(app->serviceAddress(), "https://cfg");
  app.reset();  // one core per data directory: the next opens it again
  AppOptions o = testing::offlineOptions();
  o.ServiceURL = "https://given";
  EXPECT_EQ(openApp(d.path(), o).value()->serviceAddress(), "https://given");
}

TEST(App, EngineDefaultsAndExplicitValues) {
  testing::TempDir d;
  // The defaults are only looked at: a core opened with them is never started.
  auto app = openApp(d.path(), AppOptions{}).value();  // offline-lint: defaults looked at, never started
  const EngineOptions& o = engineOf(*app).options();
  EXPECT_EQ(o.LANPort, 47781);
  EXPECT_EQ(o.BeaconPort, 47780);
  EXPECT_EQ(o.UDPPort, 47782);
  ASSERT_TRUE(o.STUNServers.has_value());
  EXPECT_EQ(o.STUNServers->size(), 3u);
  EXPECT_FALSE(o.NoPortMap);
  app.reset();
  AppOptions given = testing::offlineOptions();
  // A value set by hand must survive and not turn into the default 47781.
  given.Core.LANPort = -1;
  auto app2 = openApp(d.path(), given).value();
  EXPECT_EQ(engineOf(*app2).options().LANPort, -1);
  EXPECT_TRUE(engineOf(*app2).options().STUNServers->empty());  // an empty list is kept, not replaced
  EXPECT_EQ(engineOf(*app2).options().UDPPort, -1);
  EXPECT_TRUE(engineOf(*app2).options().NoPortMap);
  EXPECT_TRUE(app2->start().ok());
  app2->stop();
}

TEST(App, OpenFailsClearlyOnAnUnusableDataDirectory) {
  testing::TempDir d;
  ASSERT_TRUE(writeFileAtomic(d.sub("file"), "x").ok());
  // The parent of this path is a plain file, so the directory cannot be made, and the error names
  // that file rather than the full path.
  auto app = openApp(d.sub("file/data"), testing::offlineOptions());
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().message(), "mkdir " + d.sub("file") + ": not a directory");
}

}  // namespace
}  // namespace qlm

namespace qlm {
namespace {

TEST(App, StartPrunesOldRecoveredFilesAndStopJoinsThePruner) {
  testing::TempDir d;
  ASSERT_TRUE(mkdirAll(d.sub("trash/f1"), 0700).ok());
  // Both files are written just now, so only the time in this name can mark it as old.
  const std::string old = d.sub("trash/f1/a (2001-01-01 00-00-00).txt");
  const std::string recent = d.sub("trash/f1/b.txt");
  ASSERT_TRUE(writeFileAtomic(old, "x").ok());
  ASSERT_TRUE(writeFileAtomic(recent, "y").ok());
  auto app = openApp(d.path(), testing::offlineOptions()).value();
  ASSERT_TRUE(app->start().ok());
  // Pruning runs on a thread of its own after start returns, so this looks up to 500 times, 10 ms
  // apart, or about 5 seconds.
  for (int i = 0; i < 500 && ::access(old.c_str(), F_OK) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(::access(old.c_str(), F_OK), 0);
  EXPECT_EQ(::access(recent.c_str(), F_OK), 0);
  app->stop();  // returns only once the pruning thread has ended
}

}  // namespace
}  // namespace qlm
