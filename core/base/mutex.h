// Mutex and scoped lock that carry lock-contract annotations (std::mutex
// carries none), and a condition variable bound to them.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/base/thread_annotations.h"

namespace qlm {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { if (held_) mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // Releases early, for I/O after the critical section.
  void unlock() RELEASE() { mu_.unlock(); held_ = false; }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace qlm
