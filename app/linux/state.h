// State: the interface's view of the core. It holds the latest Snapshot for
// the pages and calls its subscribers after each new one. One watcher
// thread takes snapshots: after every change signal of the core, when a
// page asks for one (Refresh), and at least every 5 seconds, so texts such
// as "within the last hour" stay current. Snapshots reach the main loop as
// idle callbacks that carry their own copy.
//
// Main thread only, except where a method says otherwise. The core object
// must outlive the State; stop() joins the watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/app/app.h"
#include "core/app/snapshot.h"

namespace qlm::ui {

struct StateTiming {
  // How long one wait for a change signal lasts before `stopped` is looked at.
  std::chrono::milliseconds wait{1000};
  // Without a change, a new snapshot after this long.
  std::chrono::milliseconds maxAge{5000};
};

class State {
 public:
  // Takes the first snapshot at once, so `snap()` is filled before any
  // window exists.
  explicit State(qlm::App& core, StateTiming timing = {});
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Starts the watcher thread.
  void start();
  // Asks the watcher for a snapshot now. Pages call it right after an
  // operation that changed the core. Safe from any thread; never blocks.
  void refresh();
  // Replaces the snapshot and calls every subscriber in order; does nothing
  // once stopped.
  void apply(qlm::Snapshot s);
  // Sets `stopped`, wakes the watcher and joins it. No snapshot is applied
  // afterwards. A second call does nothing.
  void stop();
  bool stopped() const { return stopped_.load(); }

  // Adds a subscriber, called after each new snapshot; returns its id.
  int subscribe(std::function<void()> fn);
  // Removes the subscriber with `id`.
  void unsubscribe(int id);

  qlm::App& core() const { return core_; }
  const qlm::Snapshot& snap() const { return snap_; }
  // When the State was created (the monotonic clock).
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  void watch();

  qlm::App& core_;
  const StateTiming timing_;
  const std::chrono::steady_clock::time_point started_;
  qlm::Snapshot snap_;
  std::vector<std::pair<int, std::function<void()>>> subs_;
  int nextSub_ = 0;
  // Shared with the idle callbacks the watcher posts, so that one that runs
  // after the State is gone finds it stopped.
  std::shared_ptr<std::atomic<bool>> alive_;
  std::atomic<bool> stopped_{false};
  std::thread watcher_;
};

}  // namespace qlm::ui
