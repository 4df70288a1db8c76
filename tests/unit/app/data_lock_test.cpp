// One core per data directory: a second opener is refused with a text that
// names the holder, a one-shot command is waited for, and the lock goes
// with its holder however that ends.
#include "core/app/data_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/app/app.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"

namespace qlm {
namespace {

std::string runningText(const std::string& dir, long pid) {
  return strf(
      "Quillmoor is already running for this data folder (%s, process %ld). Use that copy, or quit it and "
      "try again.",
      dir.c_str(), pid);
}

TEST(DataLock, ASecondAppOnTheDirectoryIsRefusedUntilTheFirstIsGone) {
  testing::TempDir d;
  const std::string dir = d.sub("data");
  auto first = openApp(dir, testing::offlineOptions());
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first.value()->start().ok());

  // Refused before anything in the directory is read: a configuration that
  // cannot be decoded would otherwise be set aside as config.json.broken.
  const std::string config = readFile(joinPath(dir, "config.json")).value();
  ASSERT_TRUE(writeFileAtomic(joinPath(dir, "config.json"), "{not json", 0600).ok());
  for (bool command : {false, true}) {
    AppOptions o = testing::offlineOptions();
    o.ForCommand = command;
    auto second = openApp(dir, o);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().is(kErrDataDirInUse));
    EXPECT_EQ(second.error().message(), runningText(dir, ::getpid()));
  }
  EXPECT_TRUE(readFile(joinPath(dir, "config.json.broken")).error().is(kErrNotExist));
  ASSERT_TRUE(writeFileAtomic(joinPath(dir, "config.json"), config, 0600).ok());

  first.value()->stop();
  EXPECT_FALSE(openApp(dir, testing::offlineOptions()).ok()) << "a stopped App still holds the directory";
  first.value().reset();
  auto again = openApp(dir, testing::offlineOptions());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again.value()->identity().id(), loadIdentity(dir).value()->id());
}

// A one-shot command holds the directory for a moment: an opener waits for
// it, and names it when it lasts beyond the wait. A core that runs is never
// waited for.
TEST(DataLock, ACommandIsWaitedForAndACoreIsNot) {
  testing::TempDir d;
  const std::string dir = d.path();
  auto command = lockDataDir(dir, DataDirUse::command);
  ASSERT_TRUE(command.ok()) << command.error().message();
  EXPECT_EQ(readFile(joinPath(dir, kDataLockFile)).value(), strf("%ld command\n", static_cast<long>(::getpid())));

  auto late = lockDataDir(dir, DataDirUse::engine, std::chrono::milliseconds(200));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(kErrDataDirInUse));
  EXPECT_EQ(late.error().message(),
            strf("A qlm command is still using this data folder (%s, process %ld). Try again once it has finished.",
                 dir.c_str(), static_cast<long>(::getpid())));

  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    command.value() = DataDirLock();
  });
  auto engine = lockDataDir(dir, DataDirUse::engine, std::chrono::seconds(60));
  ends.join();
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  EXPECT_TRUE(engine.value().held());
  EXPECT_EQ(readFile(joinPath(dir, kDataLockFile)).value(), strf("%ld engine\n", static_cast<long>(::getpid())));

  // A core's lock: refused at once, however long the opener would wait
  // for a command (the test's time limit catches a wait).
  auto refused = lockDataDir(dir, DataDirUse::command, std::chrono::hours(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), runningText(dir, ::getpid()));

  // Released: the file no longer names anyone.
  engine.value() = DataDirLock();
  EXPECT_EQ(readFile(joinPath(dir, kDataLockFile)).value(), "");
}

// A holder that is killed leaves no lock behind, even though its name stays
// in the file.
TEST(DataLock, AKilledHolderLeavesTheDirectoryFree) {
  testing::TempDir d;
  const std::string dir = d.path();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto lock = lockDataDir(dir, DataDirUse::engine);
    const char ok = lock.ok() ? '1' : '0';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');

  auto refused = lockDataDir(dir, DataDirUse::engine);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), runningText(dir, child));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(readFile(joinPath(dir, kDataLockFile)).value(), strf("%ld engine\n", static_cast<long>(child)));
  auto after = lockDataDir(dir, DataDirUse::engine, std::chrono::seconds(0));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_TRUE(after.value().held());
}

}  // namespace
}  // namespace qlm
