// ThreadGroup: owns a changing set of short- or long-lived threads (one
// per link task, per incoming stream, per dial) and joins them. Finished
// threads are joined when the next one is spawned; closeAndJoin refuses new
// threads and joins the rest. Safe from any thread, except that
// closeAndJoin and the destructor must not run on one of the group's own
// threads.
//
// startThread: the one way the core starts a thread. When the system has
// no thread to give (a limit on threads or memory), it returns false
// instead of throwing, and the process log says so once per episode: one
// line when the first start fails, one when a start succeeds again.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/base/mutex.h"

namespace qlm {

namespace detail {
// Whether the last thread start of the process failed (an episode of
// exhaustion is under way).
inline std::atomic<bool> threadStartFailing{false};
}  // namespace detail

// Starts `fn` on `out` (which must not hold a running thread). False, with
// `out` left empty and `fn` not run, when the system refuses the thread.
template <class F>
bool startThread(std::thread& out, F&& fn) {
  try {
    out = std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    if (!detail::threadStartFailing.exchange(true)) {
      logf("cannot start a thread (%s); work that needs one is refused until threads are available", e.what());
    }
    return false;
  }
  if (detail::threadStartFailing.exchange(false)) logf("threads can be started again");
  return true;
}

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { closeAndJoin(); }

  // Runs `fn` on a new thread of the group. False, and `fn` is not run,
  // once the group is closed or when the system refuses a thread (then
  // closed() is still false: the caller may try again later). Never throws.
  bool spawn(std::function<void()> fn) {
    std::vector<std::thread> finished;
    bool started = false;
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->thread));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t;
      started = startThread(t, [fn = std::move(fn), done] {
        fn();
        done->store(true);
      });
      if (started) threads_.push_back(Entry{std::move(t), done});
    }
    for (std::thread& t : finished) t.join();
    return started;
  }

  // Whether the group refuses new threads for good (closeAndJoin ran).
  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  // Refuses new threads and waits for every running one to end.
  void closeAndJoin() {
    std::list<Entry> all;
    {
      MutexLock lock(mu_);
      closed_ = true;
      all.swap(threads_);
    }
    for (Entry& e : all) {
      if (e.thread.joinable()) e.thread.join();
    }
  }

  // Threads spawned and not yet joined (finished ones included).
  size_t size() const {
    MutexLock lock(mu_);
    return threads_.size();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::list<Entry> threads_ GUARDED_BY(mu_);
};

}  // namespace qlm
