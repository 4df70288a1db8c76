// The service's wall clock in milliseconds since 1970 UTC. Everything that
// expires (codes, tokens, challenges) and every rate limit reads time through
// this interface, so tests can move time forward instead of sleeping.
// Implementations are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qlm::svc {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual int64_t nowMs() const = 0;
};

class SystemClock final : public WallClock {
 public:
  int64_t nowMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

// A clock that moves only when told to.
class ManualClock final : public WallClock {
 public:
  explicit ManualClock(int64_t startMs = 1'700'000'000'000) : now_(startMs) {}
  int64_t nowMs() const override { return now_.load(); }
  void advance(std::chrono::milliseconds d) { now_ += d.count(); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace qlm::svc
