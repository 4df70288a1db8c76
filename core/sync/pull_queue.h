// The queue of pulls: at most one pull runs per peer and folder pair, and
// announcements that arrive while it runs collapse into one further pull
// with the latest generation. Different pairs run at the same time, each
// on its own worker thread, which ends when its pair has no more work.
//
// Safe from any thread. The queue's lock is never held while a pull runs.
// stop() (or the destructor) waits for every worker; no pull starts after.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base/mutex.h"

namespace qlm {

struct PullJob {
  std::string peer;    // device ID
  std::string folder;  // folder ID
  int64_t gen = 0;     // the generation the peer announced
};

class PullQueue {
 public:
  using Run = std::function<void(const PullJob&)>;
  explicit PullQueue(Run run) : run_(std::move(run)) {}
  ~PullQueue() { stop(); }
  PullQueue(const PullQueue&) = delete;
  PullQueue& operator=(const PullQueue&) = delete;

  // Queues `job`, replacing a job of the same pair that has not started.
  void enqueue(PullJob job) EXCLUDES(mu_);
  // Drops waiting jobs, waits for running ones, and refuses new ones.
  void stop() EXCLUDES(mu_);

 private:
  void work(const std::string& key) EXCLUDES(mu_);
  void reapLocked() REQUIRES(mu_);

  const Run run_;
  Mutex mu_;
  std::map<std::string, PullJob> pending_ GUARDED_BY(mu_);
  std::map<std::string, std::thread> running_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace qlm
