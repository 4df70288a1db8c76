// A fixed set of worker threads that run posted jobs in order of posting.
// The network threads hand every job that may block (the store, password
// hashing, sending mail) to it, so a slow job never stalls a connection.
// post() is safe from any thread; stop() waits for the queued jobs to finish
// and joins the threads, and later posts are dropped.
#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "core/base/mutex.h"

namespace qlm::svc {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false (and the job is dropped) after stop().
  bool post(std::function<void()> job) EXCLUDES(mu_);
  void stop() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace qlm::svc
