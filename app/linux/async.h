// Running core operations off the main loop. runAsync starts `work` on a
// worker thread of its own and later hands its result to `done` on the GTK
// main loop, in the order the workers finish. Every worker is owned by one
// process-wide registry; joinWorkers (called by the shell's shutdown) waits
// for those still running and drops their results.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "app/linux/gobj.h"
#include "core/base/result.h"

namespace qlm::ui {

// Starts `work` on a new worker thread. When it returns, `done` (if given)
// is called on the main loop with its result. Safe from any thread.
void runAsync(std::function<Status()> work, std::function<void(Status)> done = nullptr);

// Hands out callbacks that do nothing once their owner is gone. An object
// whose work answers later (a worker's result, a dialog's response) keeps
// one as a member and wraps those callbacks with guard. Main thread only.
class Alive {
 public:
  // `f` is a callable with one call signature returning void; the wrapper
  // has the same signature, so it also serves as a signal handler.
  template <class F>
  auto guard(F f) const {
    return wrap(std::move(f), &F::operator());
  }

 private:
  template <class F, class C, class... A>
  auto wrap(F f, void (C::*)(A...) const) const {
    return [weak = std::weak_ptr<const char>(token_), f = std::move(f)](A... args) {
      if (weak.lock()) f(args...);
    };
  }

  std::shared_ptr<const char> token_ = std::make_shared<const char>(0);
};

// Waits for every running worker; results not yet delivered are dropped.
// Main thread only.
void joinWorkers();

}  // namespace qlm::ui
