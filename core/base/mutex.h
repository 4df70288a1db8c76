// Mutexes, a scoped lock and a condition variable that carry lock-contract
// annotations (std::mutex and std::condition_variable carry none), so that
// clang's thread-safety analysis checks every GUARDED_BY / REQUIRES built on
// them.
//
//   Mutex       a plain mutex.
//   TimedMutex  a mutex whose acquisition can give up at a deadline.
//   MutexLock   holds a Mutex for its scope; unlock() / lock() release and
//               take it again inside the scope (for I/O in between).
//   CondVar     a condition variable bound to Mutex: wait(MutexLock&) and
//               waitUntil(MutexLock&, deadline) release the mutex while they
//               block and hold it again when they return, so to the analysis
//               the lock is held throughout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/base/thread_annotations.h"

namespace qlm {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the mutex is held, in code that runs under it through
  // a call the analysis cannot follow (a lambda the lock holder calls before
  // it returns). Checks nothing at run time.
  void assertHeld() const ASSERT_HELD(this) {}

 private:
  // The condition variable waits on the underlying mutex directly.
  friend class CondVar;
  std::mutex mu_;
};

// Built from a plain mutex, a flag and a condition variable rather than
// std::timed_mutex: its timed lock goes through pthread_mutex_clocklock,
// which the thread sanitizer of the system's compiler does not see, so every
// later unlock would be reported as the unlock of an unlocked mutex.
class CAPABILITY("mutex") TimedMutex {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;
  void lock() ACQUIRE() {
    std::unique_lock<std::mutex> g(mu_);
    free_.wait(g, [this] { return !held_; });
    held_ = true;
  }
  void unlock() RELEASE() {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
    }
    free_.notify_one();
  }
  // True once held; false when `deadline` passes first. TimePoint::max()
  // waits without a deadline.
  bool tryLockUntil(TimePoint deadline) TRY_ACQUIRE(true) {
    std::unique_lock<std::mutex> g(mu_);
    if (deadline == TimePoint::max()) {
      free_.wait(g, [this] { return !held_; });
    } else if (!free_.wait_until(g, deadline, [this] { return !held_; })) {
      return false;
    }
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool tryLockFor(std::chrono::duration<Rep, Period> wait) TRY_ACQUIRE(true) {
    return tryLockUntil(std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;  // guarded by mu_
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // Releases early, for I/O after the critical section.
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  // Takes the mutex again after unlock().
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

class CondVar {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases the mutex `lock` holds, blocks until notified (or a spurious
  // wake-up) and holds the mutex again. Callers loop on their condition.
  void wait(MutexLock& lock) {
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(native);
    native.release();  // the MutexLock owns the mutex again
  }
  // The same with a deadline: false once `deadline` has passed, true when
  // woken before it. TimePoint::max() waits without a deadline.
  bool waitUntil(MutexLock& lock, TimePoint deadline) {
    if (deadline == TimePoint::max()) {
      wait(lock);
      return true;
    }
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(native, deadline) == std::cv_status::no_timeout;
    native.release();
    return woken;
  }
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace qlm
