// ThreadGroup: owns a changing set of short- or long-lived threads (one
// per link task, per incoming stream, per dial) and joins them. Finished
// threads are joined when the next one is spawned; closeAndJoin refuses new
// threads and joins the rest. Safe from any thread, except that
// closeAndJoin and the destructor must not run on one of the group's own
// threads.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qlm {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { closeAndJoin(); }

  // Runs `fn` on a new thread of the group. False, and `fn` is not run,
  // once the group is closed.
  bool spawn(std::function<void()> fn) {
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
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
      threads_.push_back(Entry{std::thread([fn = std::move(fn), done] {
                                 fn();
                                 done->store(true);
                               }),
                               done});
    }
    for (std::thread& t : finished) t.join();
    return true;
  }

  // Refuses new threads and waits for every running one to end.
  void closeAndJoin() {
    std::list<Entry> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      all.swap(threads_);
    }
    for (Entry& e : all) {
      if (e.thread.joinable()) e.thread.join();
    }
  }

  // Threads spawned and not yet joined (finished ones included).
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.size();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  bool closed_ = false;
  std::list<Entry> threads_;
};

}  // namespace qlm
