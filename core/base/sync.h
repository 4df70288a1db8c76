// Concurrency primitives shared by the whole core:
//   StopSignal  a latch that fires once; wait on it with a time-out.
//   Wakeup      a queue of capacity one: extra sends are dropped.
//   OneSlot<T>  a value handed over without blocking the sender; a send into
//               a full slot is dropped.
//   waitFirst   waits until the first of several of these is ready.
//   Timer       runs a function once after a delay on its own thread;
//               start again to re-arm, stop to cancel.
// All are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/mutex.h"

namespace qlm {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A very long wait, for "no time-out".
inline constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);

struct Waiter;

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

 protected:
  // Wakes every thread waiting on this object.
  void notifyLocked() REQUIRES(mu_);
  // Waits on cv_ until readyLocked() or `deadline`; `lock` holds mu_.
  bool waitReadyLocked(MutexLock& lock, Clock::time_point deadline) REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar cv_;

 private:
  friend int waitFirst(std::initializer_list<Waitable*> items, Duration timeout);
  virtual bool readyLocked() const REQUIRES(mu_) = 0;
  std::vector<Waiter*> waiters_ GUARDED_BY(mu_);
};

class StopSignal : public Waitable {
 public:
  // Fires the signal; later calls do nothing.
  void fire();
  bool fired() const;
  // True when the signal fired before the time-out.
  bool wait(Duration timeout = kForever);

 private:
  bool readyLocked() const REQUIRES(mu_) override { return fired_; }
  bool fired_ GUARDED_BY(mu_) = false;
};

class Wakeup : public Waitable {
 public:
  // Queues one wake-up unless one is already queued. Never blocks.
  void send();
  // Takes the queued wake-up, if any, without waiting.
  bool take();
  // Waits for a wake-up and takes it; false on time-out.
  bool wait(Duration timeout = kForever);

 private:
  bool readyLocked() const REQUIRES(mu_) override { return queued_; }
  bool queued_ GUARDED_BY(mu_) = false;
};

template <class T>
class OneSlot : public Waitable {
 public:
  // Hands over `v` unless a value is already waiting; true when it was taken.
  bool offer(T v) {
    MutexLock lock(mu_);
    if (value_) return false;
    value_ = std::move(v);
    notifyLocked();
    return true;
  }
  std::optional<T> take() {
    MutexLock lock(mu_);
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }
  std::optional<T> wait(Duration timeout = kForever) {
    MutexLock lock(mu_);
    if (!waitReadyLocked(lock, deadlineAfter(timeout))) return std::nullopt;
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }

 private:
  static Clock::time_point deadlineAfter(Duration d) {
    return d >= kForever ? Clock::time_point::max() : Clock::now() + d;
  }
  bool readyLocked() const REQUIRES(mu_) override { return value_.has_value(); }
  std::optional<T> value_ GUARDED_BY(mu_);
};

// Waits until one of `items` is ready and returns its index (the first ready
// in list order), or -1 after `timeout`. Nothing is taken from the items.
int waitFirst(std::initializer_list<Waitable*> items, Duration timeout = kForever);

// A deadline `d` from now, saturating for kForever.
Clock::time_point deadlineIn(Duration d);

class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Cancels a pending call and joins the thread. Must not run inside the
  // timer's own callback.
  ~Timer();
  // Arms the timer: `fn` runs once, `delay` from now, unless stopped or
  // re-armed first. May be called from the callback.
  void start(Duration delay, std::function<void()> fn);
  // Cancels a pending call; true if one was pending.
  bool stop();
  bool pending() const;

 private:
  void run() EXCLUDES(mu_);
  mutable Mutex mu_;
  CondVar cv_;
  std::function<void()> fn_ GUARDED_BY(mu_);
  Clock::time_point due_ GUARDED_BY(mu_){};
  bool armed_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // started under mu_; joined by the destructor
};

}  // namespace qlm
