// ServiceThreads: the threads of the mesh service sessions, owned and
// joined. Each runs one Service's session loop; closeAndJoin closes every
// session still alive and joins every thread, and refuses new ones from
// then on. Safe from any thread but the group's own.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/account/hub.h"
#include "core/base/mutex.h"
#include "core/base/thread_group.h"

namespace qlm {

class ServiceThreads {
 public:
  ServiceThreads() = default;
  ServiceThreads(const ServiceThreads&) = delete;
  ServiceThreads& operator=(const ServiceThreads&) = delete;
  ~ServiceThreads() { closeAndJoin(); }

  // Runs `fn`, the thread of the session of `hub`, on a thread of the group:
  // closeAndJoin closes `hub` and joins the thread. False, and nothing runs,
  // once the group is closed or when no thread can be started.
  bool run(std::shared_ptr<Hub> hub, std::function<void()> fn) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      std::erase_if(hubs_, [](const std::weak_ptr<Hub>& w) { return w.expired(); });
      hubs_.push_back(hub);
    }
    return threads_.spawn(std::move(fn));
  }

  // Closes every session still alive, then joins every thread.
  void closeAndJoin() EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Hub>> alive;
    {
      MutexLock lock(mu_);
      closed_ = true;
      for (const auto& w : hubs_) {
        if (auto h = w.lock()) alive.push_back(std::move(h));
      }
      hubs_.clear();
    }
    for (const auto& h : alive) h->close();
    alive.clear();
    threads_.closeAndJoin();
  }

 private:
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::weak_ptr<Hub>> hubs_ GUARDED_BY(mu_);
  ThreadGroup threads_;
};

}  // namespace qlm
