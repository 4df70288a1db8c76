// A sliding-window rate limiter: at most `max` events per key within
// `window`, counted on the service's wall clock. Keys are e-mail addresses,
// client keys (clientKey below) or device values. The table is bounded: when it holds
// more than kMaxKeys keys, keys whose events have all left the window are
// dropped, and if that is not enough the oldest keys go too.
// Safe from any thread.
//
// A store shared by several service processes keeps the events in the
// database instead (makeLimiter), so that a limit holds across them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/mutex.h"
#include "service/clock.h"

namespace qlm::svc {

// The key under which a client address is counted: an IPv4 address as it
// is, an IPv4-mapped IPv6 address as its IPv4 address, and any other IPv6
// address as its /64 prefix ("2001:db8:1:2::/64"), since one household or
// host usually holds a whole /64 and can pick any address in it. A zone
// ("%eth0") or brackets are dropped; text that is no address stays as it is.
std::string clientKey(std::string_view ip);

class SharedLimits;

class Limiter {
 public:
  virtual ~Limiter() = default;
  // Counts one event for `key` and says whether it is within the limit. An
  // event over the limit is not counted.
  virtual bool allow(const std::string& key) = 0;
  // Whether one more event would be within the limit, without counting it.
  virtual bool wouldAllow(const std::string& key) = 0;
  // Counts one event without checking (a failure that uses up an allowance).
  virtual void count(const std::string& key) = 0;
  // Forgets every event of `key` (for example after a successful sign-in).
  virtual void reset(const std::string& key) = 0;
};

// In memory, for one process.
class RateLimiter final : public Limiter {
 public:
  RateLimiter(int max, std::chrono::milliseconds window, const WallClock& clock)
      : max_(max), windowMs_(window.count()), clock_(clock) {}

  bool allow(const std::string& key) override EXCLUDES(mu_);
  bool wouldAllow(const std::string& key) override EXCLUDES(mu_);
  void count(const std::string& key) override EXCLUDES(mu_);
  void reset(const std::string& key) override EXCLUDES(mu_);

  static constexpr size_t kMaxKeys = 100000;

 private:
  // The events of `key` still inside the window.
  std::deque<int64_t>& eventsLocked(const std::string& key, int64_t now) REQUIRES(mu_);
  void trimLocked(int64_t now) REQUIRES(mu_);

  const int max_;
  const int64_t windowMs_;
  const WallClock& clock_;
  Mutex mu_;
  std::unordered_map<std::string, std::deque<int64_t>> events_ GUARDED_BY(mu_);
};

// A limiter named `bucket`: in `shared` when there is one, else in memory.
// A shared limiter that cannot reach its database refuses (and logs), so
// that an outage never lifts a limit.
std::unique_ptr<Limiter> makeLimiter(SharedLimits* shared, std::string bucket, int max,
                                     std::chrono::milliseconds window, const WallClock& clock);

}  // namespace qlm::svc
