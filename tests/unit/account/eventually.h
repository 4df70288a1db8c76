// Waiting in tests for something another thread or process does: polls the
// condition with a generous limit and never asserts on time.
#pragma once

#include <chrono>
#include <thread>

namespace qlm::testing {

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace qlm::testing
