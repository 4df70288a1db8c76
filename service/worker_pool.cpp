/*
 * Feeds one queue to several threads under a single mutex. Jobs are started in queue order but may
 * finish in another, since workers run side by side. Stopping closes the queue first, then lets
 * the workers empty it before joining them.
 */
#include "service/worker_pool.h"

namespace qlm::svc {

WorkerPool::WorkerPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> job) {
  {
    MutexLock l(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notifyOne();
  return true;
}

void WorkerPool::stop() {
  {
    MutexLock l(mu_);
    stopping_ = true;
  }
  cv_.notifyAll();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock l(mu_);
      while (!stopping_ && jobs_.empty()) cv_.wait(l);
      if (jobs_.empty()) return;  // stopping, and every queued job has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so other workers and post() can go on.
    job();
  }
}

}  // namespace qlm::svc
