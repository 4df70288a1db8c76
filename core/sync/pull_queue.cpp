#include "core/sync/pull_queue.h"

#include "core/base/thread_group.h"

namespace qlm {

void PullQueue::reapLocked() {
  // Workers that ended moved their own thread here; joining them is quick.
  for (std::thread& t : finished_) t.join();
  finished_.clear();
}

void PullQueue::enqueue(PullJob job) {
  MutexLock lock(mu_);
  if (stopped_) return;
  reapLocked();
  const std::string key = job.peer + "|" + job.folder;
  pending_[key] = std::move(job);
  if (running_.count(key)) return;  // its worker takes the job next
  std::thread t;
  if (!startThread(t, [this, key] { work(key); })) {
    // No thread to be had (logged once): the job is dropped; the peer's
    // next announcement queues it again.
    pending_.erase(key);
    return;
  }
  running_.emplace(key, std::move(t));
}

void PullQueue::work(const std::string& key) {
  for (;;) {
    PullJob job;
    {
      MutexLock lock(mu_);
      auto it = pending_.find(key);
      if (it == pending_.end() || stopped_) {
        auto self = running_.find(key);
        if (self != running_.end()) {
          finished_.push_back(std::move(self->second));
          running_.erase(self);
        }
        return;
      }
      job = std::move(it->second);
      pending_.erase(it);
    }
    run_(job);
  }
}

void PullQueue::stop() {
  std::vector<std::thread> all;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    pending_.clear();
    for (auto& [key, t] : running_) all.push_back(std::move(t));
    running_.clear();
    for (std::thread& t : finished_) all.push_back(std::move(t));
    finished_.clear();
  }
  for (std::thread& t : all) {
    if (t.joinable()) t.join();
  }
}

}  // namespace qlm
