// The State and runAsync against a real core on a temporary data
// directory, with GLib's default main context run by the test.
#include "app/linux/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/linux/async.h"
#include "tests/gui/main_loop.h"
#include "tests/support/app_access.h"
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"

namespace qlm::ui {
namespace {

using qlm::ui::testing::drain;
using qlm::ui::testing::runUntil;

// Opens a real core on a fresh directory for each test; the tests make their own State over it, so
// they decide when it starts, stops and goes away.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = openApp(dir_.path(), qlm::testing::offlineOptions());
    ASSERT_TRUE(app.ok()) << app.error().message();
    core_ = std::move(app.value());
  }
  // Changes the name in the engine's config and calls no notify() itself, so a test chooses what
  // brings the change to the State.
  void rename(const std::string& name) {
    engineOf(*core_).withConfig([&](Config& cfg) {
      cfg.Name = name;
      return 0;
    });
  }

  qlm::testing::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the core closes while its directory still
  // exists.
  std::unique_ptr<qlm::App> core_;
};

TEST_F(StateTest, ChangeSignalReachesSubscribersInOrder) {
  State st(*core_);
  EXPECT_EQ(st.snap().DeviceID, core_->identity().id());  // filled before anything runs
  std::vector<std::string> calls;
  st.subscribe([&] { calls.push_back("first:" + st.snap().DeviceName); });
  st.subscribe([&] { calls.push_back("second:" + st.snap().DeviceName); });
  st.start();

  rename("desk");
  core_->notify();
  // Snapshots with the former name may come first, so the wait is for the newest call, and only
  // the last two are compared.
  ASSERT_TRUE(runUntil([&] { return !calls.empty() && calls.back() == "second:desk"; }));
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "first:desk");
  st.stop();
}

TEST_F(StateTest, RefreshBringsTheChangeWithoutASignalOfTheCore) {
  State st(*core_);
  st.start();
  rename("renamed");
  st.refresh();
  ASSERT_TRUE(runUntil([&] { return st.snap().DeviceName == "renamed"; }));
  st.stop();
}

TEST_F(StateTest, SnapshotsKeepComingWithoutChanges) {
  // Short waits so the test need not sit out the 5-second default.
  State st(*core_, StateTiming{std::chrono::milliseconds(10), std::chrono::milliseconds(0)});
  int applied = 0;
  st.subscribe([&] { ++applied; });
  st.start();
  // The test itself changes nothing and asks for no refresh here.
  EXPECT_TRUE(runUntil([&] { return applied >= 3; }));
  st.stop();
}

TEST_F(StateTest, NothingIsAppliedAfterStop) {
  auto st = std::make_unique<State>(*core_);
  int applied = 0;
  st->subscribe([&] { ++applied; });
  st->start();
  st->refresh();
  // Wait (without running the main loop) until the watcher has posted its
  // snapshot, then stop and destroy the State before it is delivered.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // g_main_context_pending only looks; it delivers nothing, so the snapshot stays queued.
  while (!g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Tells a posted snapshot from a loop that merely ran out of time.
  EXPECT_TRUE(g_main_context_pending(nullptr));
  st->stop();
  EXPECT_TRUE(st->stopped());
  // Even a direct apply() has to leave the subscribers alone once stopped.
  st->apply(core_->snapshot());
  EXPECT_EQ(applied, 0);
  st.reset();
  // The queued snapshot is delivered only now, with the State already gone, and must not reach for
  // it.
  drain();
  EXPECT_EQ(applied, 0);
}

TEST(RunAsync, ResultsComeBackOnTheMainLoopAsWorkersFinish) {
  const auto mainThread = std::this_thread::get_id();
  // Set on the main thread and read by the first worker, hence atomic. `order` needs no lock, as
  // only the callbacks on the main thread touch it.
  std::atomic<bool> secondDone{false};
  std::vector<std::string> order;
  std::atomic<bool> workOffMain{true};

  // This worker starts first but waits for the second one's callback, which fixes the order of
  // results. Workers run one after another would never get past it.
  runAsync(
      [&]() -> Status {
        if (std::this_thread::get_id() == mainThread) workOffMain = false;
        // Finishes only after the second worker's result was delivered.
        while (!secondDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Error("disk full");
      },
      [&](Status st) {
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        order.push_back(st.ok() ? "first:ok" : "first:" + st.error().message());
      });
  runAsync(
      [&]() -> Status {
        if (std::this_thread::get_id() == mainThread) workOffMain = false;
        return {};
      },
      [&](Status st) {
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        order.push_back(st.ok() ? "second:ok" : "second:failed");
        secondDone = true;
      });
  ASSERT_TRUE(runUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"second:ok", "first:disk full"}));
  EXPECT_TRUE(workOffMain);
  // The lambdas hold references to locals of this test, so no worker may outlive it.
  joinWorkers();
}

TEST(RunAsync, JoinWorkersWaitsAndDropsResultsNotYetDelivered) {
  std::atomic<bool> ran{false};
  bool delivered = false;
  runAsync(
      [&]() -> Status {
        // Makes it likely that joinWorkers() is called while the work is still going on, so that
        // it really has to wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran = true;
        return {};
      },
      [&](Status) { delivered = true; });
  joinWorkers();
  EXPECT_TRUE(ran);
  // A result that was still queued would be delivered here.
  drain();
  EXPECT_FALSE(delivered);

  // Later workers are delivered again.
  runAsync([]() -> Status { return {}; }, [&](Status) { delivered = true; });
  EXPECT_TRUE(runUntil([&] { return delivered; }));
  joinWorkers();
}

}  // namespace
}  // namespace qlm::ui
