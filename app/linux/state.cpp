#include "app/linux/state.h"

#include "app/linux/gobj.h"

namespace qlm::ui {

State::State(qlm::App& core, StateTiming timing)
    : core_(core),
      timing_(timing),
      started_(std::chrono::steady_clock::now()),
      snap_(core.snapshot()),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

State::~State() {
  stop();
  alive_->store(false);
}

void State::start() {
  if (watcher_.joinable() || stopped_) return;
  watcher_ = std::thread([this] { watch(); });
}

void State::watch() {
  auto last = std::chrono::steady_clock::now();
  while (!stopped_) {
    bool changed = core_.waitChanged(timing_.wait);
    if (stopped_) return;
    if (!changed && std::chrono::steady_clock::now() - last <= timing_.maxAge) continue;
    qlm::Snapshot s = core_.snapshot();
    last = std::chrono::steady_clock::now();
    postToMain([this, alive = alive_, s = std::move(s)]() mutable {
      if (alive->load()) apply(std::move(s));
    });
  }
}

void State::refresh() {
  // The watcher sleeps in the core's WaitChanged; a change signal of our
  // own wakes it, and it then takes the snapshot off the main loop.
  core_.notify();
}

int State::subscribe(std::function<void()> fn) {
  subs_.emplace_back(nextSub_, std::move(fn));
  return nextSub_++;
}

void State::unsubscribe(int id) {
  std::erase_if(subs_, [id](const auto& s) { return s.first == id; });
}

void State::apply(qlm::Snapshot s) {
  if (stopped_) return;
  snap_ = std::move(s);
  // Called on a copy: a subscriber may subscribe or unsubscribe.
  auto subs = subs_;
  for (auto& [id, fn] : subs) fn();
}

void State::stop() {
  stopped_ = true;
  if (watcher_.joinable()) {
    core_.notify();
    watcher_.join();
  }
}

}  // namespace qlm::ui
