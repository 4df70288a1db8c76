// Helpers for tests that run GLib's default main context by hand.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qlm::ui::testing {

// Runs the default main context until `done` holds or 30 seconds pass (a
// bound for a stuck test, not a timing assertion); returns `done()`.
inline bool runUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs whatever the default main context has ready now.
inline void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace qlm::ui::testing
