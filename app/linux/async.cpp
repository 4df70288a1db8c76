#include "app/linux/async.h"

#include <glib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/mutex.h"

namespace qlm::ui {

void postToMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

// The registry of worker threads. A finished worker posts its result; the
// main loop then joins the thread (which is at its very end by then) and
// calls `done`. joinAll bumps the generation so that results of workers it
// joined are not delivered afterwards.
class Workers {
 public:
  void run(std::function<Status()> work, std::function<void(Status)> done) {
    MutexLock lock(mu_);
    uint64_t id = next_++;
    uint64_t gen = gen_;
    threads_.emplace(id, std::thread([this, id, gen, work = std::move(work), done = std::move(done)] {
                       Status result = work();
                       postToMain([this, id, gen, done, result] {
                         reap(id);
                         if (done && current(gen)) done(result);
                       });
                     }));
  }

  void joinAll() {
    std::map<uint64_t, std::thread> running;
    {
      MutexLock lock(mu_);
      ++gen_;
      running.swap(threads_);
    }
    for (auto& [id, t] : running) t.join();
  }

 private:
  void reap(uint64_t id) {
    std::thread t;
    {
      MutexLock lock(mu_);
      auto it = threads_.find(id);
      if (it == threads_.end()) return;  // already joined by joinAll
      t = std::move(it->second);
      threads_.erase(it);
    }
    t.join();
  }

  bool current(uint64_t gen) {
    MutexLock lock(mu_);
    return gen == gen_;
  }

  Mutex mu_;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
  uint64_t gen_ GUARDED_BY(mu_) = 0;
};

Workers& workers() {
  static Workers* w = new Workers;  // never destroyed: idle callbacks may outlive main
  return *w;
}

}  // namespace

void runAsync(std::function<Status()> work, std::function<void(Status)> done) {
  workers().run(std::move(work), std::move(done));
}

void joinWorkers() { workers().joinAll(); }

}  // namespace qlm::ui
