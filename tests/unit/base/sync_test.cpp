/*
 * Checks the signalling pieces that threads wait on: which signals are kept, which are dropped,
 * and what a wait reports.
 */
#include "core/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qlm {
namespace {

TEST(Sync, WakeupHoldsAtMostOneSignal) {
  Wakeup w;
  for (int i = 0; i < 10; ++i) w.send();
  EXPECT_TRUE(w.wait(0ms));
  EXPECT_FALSE(w.wait(20ms));
}

TEST(Sync, StopSignalWakesWaitersAndStaysFired) {
  StopSignal s;
  EXPECT_FALSE(s.wait(10ms));
  std::thread t([&] { s.fire(); });
  EXPECT_TRUE(s.wait(5s));
  t.join();
  // Firing again does no harm, and the signal stays fired for later waits.
  s.fire();
  EXPECT_TRUE(s.fired());
  EXPECT_TRUE(s.wait(0ms));
}

TEST(Sync, OneSlotDropsWhileFull) {
  OneSlot<int> slot;
  EXPECT_TRUE(slot.offer(1));
  EXPECT_FALSE(slot.offer(2));
  // The refused 2 must not have replaced the 1.
  EXPECT_EQ(slot.wait(0ms), 1);
  EXPECT_FALSE(slot.take().has_value());
}

TEST(Sync, WaitFirstReportsTheReadyItem) {
  StopSignal stop;
  Wakeup kick;
  EXPECT_EQ(waitFirst({&stop, &kick}, 10ms), -1);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    kick.send();
  });
  EXPECT_EQ(waitFirst({&stop, &kick}, 5s), 1);
  t.join();
  // waitFirst only reports the item and leaves its signal in place; take uses it up.
  EXPECT_TRUE(kick.take());
  stop.fire();
  kick.send();
  EXPECT_EQ(waitFirst({&stop, &kick}, 5s), 0);  // the first ready in list order
}

TEST(Sync, TimerRunsOnceAndCanBeStoppedOrRearmedFromItsCallback) {
  std::atomic<int> runs{0};
  {
    Timer t;
    t.start(10ms, [&] { ++runs; });
    StopSignal done;
    Timer t2;
    t2.start(10ms, [&] {
      // The first t2 callback brings runs to 1 or 2, depending on whether t ran before it, so it
      // re-arms t2 from inside its own callback.
      if (++runs < 3)
        t2.start(5ms, [&] {
          ++runs;
          done.fire();
        });
    });
    EXPECT_TRUE(done.wait(5s));
    // Stopped long before the hour is up; had it run, the extra 100 would show in the final count.
    t.start(1h, [&] { runs += 100; });
    EXPECT_TRUE(t.stop());
    EXPECT_FALSE(t.pending());
  }
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace qlm
