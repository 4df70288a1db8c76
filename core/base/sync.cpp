/*
 * Lets threads block until a flag or value becomes ready, on one object or on several at once, and
 * runs delayed calls. Each Waitable changes its state under its own mu_ and then calls
 * notifyLocked, which wakes direct waiters through cv_ and waitFirst callers through their
 * registered Waiter. The lock order is an item's mu_ first, then the Waiter's mu.
 */
#include "core/base/sync.h"

#include <algorithm>

#include "core/base/thread_group.h"

namespace qlm {

struct Waiter {
  Mutex mu;
  CondVar cv;
  bool woken GUARDED_BY(mu) = false;
};

// Adding a huge duration to now could overflow, so kForever and above map to the largest time
// point.
Clock::time_point deadlineIn(Duration d) { return d >= kForever ? Clock::time_point::max() : Clock::now() + d; }

void Waitable::notifyLocked() {
  cv_.notifyAll();
  for (Waiter* w : waiters_) {
    MutexLock lock(w->mu);
    w->woken = true;
    w->cv.notifyAll();
  }
}

bool Waitable::waitReadyLocked(MutexLock& lock, Clock::time_point deadline) {
  while (!readyLocked()) {
    // Looks once more after a time-out, as the state may have changed while the lock was being
    // retaken.
    if (!cv_.waitUntil(lock, deadline)) return readyLocked();
  }
  return true;
}

// Registers one Waiter on all items before the first check, so no change between check and sleep
// goes unseen. With a zero timeout the items are still checked once.
int waitFirst(std::initializer_list<Waitable*> items, Duration timeout) {
  const auto deadline = deadlineIn(timeout);
  Waiter w;
  for (Waitable* it : items) {
    MutexLock lock(it->mu_);
    it->waiters_.push_back(&w);
  }
  int found = -1;
  for (;;) {
    {
      // Clear before checking so that a notify after the check is not lost.
      MutexLock lock(w.mu);
      w.woken = false;
    }
    int i = 0;
    for (Waitable* it : items) {
      MutexLock lock(it->mu_);
      if (it->readyLocked()) {
        found = i;
        break;
      }
      ++i;
    }
    if (found >= 0) break;
    MutexLock lock(w.mu);
    bool timedOut = false;
    while (!w.woken && !timedOut) timedOut = !w.cv.waitUntil(lock, deadline);
    // A notify that coincides with the time-out still earns another check of the items.
    if (!w.woken && timedOut) break;
  }
  // w lives on this stack, so it must leave every list before returning; a notifier holds the same
  // mu_ while using it.
  for (Waitable* it : items) {
    MutexLock lock(it->mu_);
    auto& ws = it->waiters_;
    ws.erase(std::remove(ws.begin(), ws.end(), &w), ws.end());
  }
  return found;
}

void StopSignal::fire() {
  MutexLock lock(mu_);
  if (fired_) return;
  fired_ = true;
  notifyLocked();
}

bool StopSignal::fired() const {
  MutexLock lock(mu_);
  return fired_;
}

bool StopSignal::wait(Duration timeout) {
  MutexLock lock(mu_);
  return waitReadyLocked(lock, deadlineIn(timeout));
}

void Wakeup::send() {
  MutexLock lock(mu_);
  if (queued_) return;
  queued_ = true;
  notifyLocked();
}

bool Wakeup::take() {
  MutexLock lock(mu_);
  bool was = queued_;
  queued_ = false;
  return was;
}

bool Wakeup::wait(Duration timeout) {
  MutexLock lock(mu_);
  if (!waitReadyLocked(lock, deadlineIn(timeout))) return false;
  queued_ = false;
  return true;
}

Timer::~Timer() {
  {
    MutexLock lock(mu_);
    quit_ = true;
    armed_ = false;
    cv_.notifyAll();
  }
  // Joins without mu_, which run needs in order to see quit_ and finish. A callback in progress is
  // waited for.
  if (thread_.joinable()) thread_.join();
}

void Timer::start(Duration delay, std::function<void()> fn) {
  MutexLock lock(mu_);
  if (quit_) return;
  fn_ = std::move(fn);
  due_ = Clock::now() + delay;
  armed_ = true;
  // Without a thread (logged once) the call is dropped; a later start
  // tries again.
  if (!thread_.joinable() && !startThread(thread_, [this] { run(); })) {
    armed_ = false;
    fn_ = nullptr;
    return;
  }
  cv_.notifyAll();
}

// Does not wait for a callback that is already running; armed_ is cleared by then, so the result
// is false.
bool Timer::stop() {
  MutexLock lock(mu_);
  bool was = armed_;
  armed_ = false;
  cv_.notifyAll();
  return was;
}

bool Timer::pending() const {
  MutexLock lock(mu_);
  return armed_;
}

// Rechecks everything after each wake, so a re-arm simply replaces the due time being waited for.
void Timer::run() {
  MutexLock lock(mu_);
  while (!quit_) {
    if (!armed_) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() < due_) {
      cv_.waitUntil(lock, due_);
      continue;
    }
    // Disarmed before the call and unlocked during it, so the callback can call start without
    // deadlock and its new arming survives.
    armed_ = false;
    std::function<void()> fn = std::move(fn_);
    fn_ = nullptr;
    lock.unlock();
    if (fn) fn();
    lock.lock();
  }
}

}  // namespace qlm
