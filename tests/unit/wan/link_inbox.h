// Links handed over by a UDP loop's accept side (or a listener's), taken by
// the test in the order they came.
#pragma once

#include <memory>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/wan/quic_link.h"

namespace qlm::testing {

class LinkInbox {
 public:
  void put(std::shared_ptr<QuicLink> l) {
    MutexLock lock(mu_);
    links_.push_back(std::move(l));
    cv_.notifyAll();
  }
  // The oldest link not yet taken, waiting up to `d` for one; null if none.
  std::shared_ptr<QuicLink> wait(Duration d) {
    MutexLock lock(mu_);
    const auto until = Clock::now() + d;
    while (links_.empty() && cv_.waitUntil(lock, until)) {
    }
    if (links_.empty()) return nullptr;
    auto l = links_.front();
    links_.erase(links_.begin());
    return l;
  }
  size_t count() {
    MutexLock lock(mu_);
    return links_.size();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<std::shared_ptr<QuicLink>> links_ GUARDED_BY(mu_);
};

}  // namespace qlm::testing
