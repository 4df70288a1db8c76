#include "core/base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qlm {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A waiter releases the mutex while it blocks (the notifier takes it to
// publish), holds it again when it returns, and MutexLock can release and
// take it again inside its scope.
TEST(Mutex, CondVarReleasesWhileWaitingAndHoldsOnReturn) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  int seen = 0;
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    MutexLock lock(mu);
    waiting = true;
    while (!ready) cv.wait(lock);
    seen = 1;
    lock.unlock();
    lock.lock();
    seen = 2;
  });
  while (!waiting) std::this_thread::yield();
  {
    MutexLock lock(mu);  // only possible while the waiter is inside wait()
    ready = true;
  }
  cv.notifyOne();
  waiter.join();
  MutexLock lock(mu);
  EXPECT_EQ(seen, 2);
}

TEST(Mutex, CondVarWaitUntil) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  // A deadline already past, and a near one nobody notifies before.
  EXPECT_FALSE(cv.waitUntil(lock, SteadyClock::now() - 1s));
  EXPECT_FALSE(cv.waitUntil(lock, SteadyClock::now() + 20ms));

  // Notified before a distant deadline, and without one (max()).
  for (auto deadline : {SteadyClock::now() + 60s, SteadyClock::time_point::max()}) {
    bool flag = false;
    std::thread t([&] {
      MutexLock l(mu);
      flag = true;
      cv.notifyAll();
    });
    bool woken = true;
    while (!flag) woken = cv.waitUntil(lock, deadline) && woken;
    EXPECT_TRUE(woken);
    lock.unlock();  // the notifier may still be waiting to release mu
    t.join();
    lock.lock();
  }
}

TEST(Mutex, TimedMutexGivesUpAtTheDeadline) {
  TimedMutex mu;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    mu.lock();
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
    mu.unlock();
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(mu.tryLockUntil(SteadyClock::now() + 20ms));
  EXPECT_FALSE(mu.tryLockFor(20ms));
  release = true;
  ASSERT_TRUE(mu.tryLockUntil(SteadyClock::time_point::max()));  // waits for the holder
  mu.unlock();
  holder.join();
  ASSERT_TRUE(mu.tryLockFor(0ms));
  mu.unlock();
}

}  // namespace
}  // namespace qlm
