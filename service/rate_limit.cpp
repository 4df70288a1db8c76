/*
 * Decides whether a key may have one more event within a sliding time window. clientKey turns a
 * client's IP text into such a key, and makeLimiter picks where events are counted: in this
 * process's memory under a mutex, or in a SharedLimits store. With either, allow checks and
 * records in one step, while wouldAllow only checks and count only records.
 */
#include "service/rate_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "service/store.h"

namespace qlm::svc {

std::string clientKey(std::string_view ip) {
  std::string text(ip);
  // Brackets go before the zone, since cutting at '%' first would also remove the closing bracket.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, buf, sizeof buf) ? std::string(buf) : text;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(ip);
  // Without this case the /64 cut below would clear the embedded IPv4 address and give all such
  // clients one key.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return inet_ntop(AF_INET, &v4, buf, sizeof buf) ? std::string(buf) : text;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  if (!inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return text;
  return std::string(buf) + "/64";
}

std::deque<int64_t>& RateLimiter::eventsLocked(const std::string& key, int64_t now) {
  // Trimming must come before the entry is created, as a later erase could invalidate the returned
  // reference.
  if (events_.size() >= kMaxKeys && events_.find(key) == events_.end()) trimLocked(now);
  std::deque<int64_t>& ev = events_[key];
  while (!ev.empty() && ev.front() <= now - windowMs_) ev.pop_front();
  return ev;
}

void RateLimiter::trimLocked(int64_t now) {
  for (auto it = events_.begin(); it != events_.end();) {
    // The newest event is last, so once it has lapsed the whole entry has.
    if (it->second.empty() || it->second.back() <= now - windowMs_) {
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  if (events_.size() < kMaxKeys) return;
  // Still full: drop the half whose latest event is oldest.
  std::vector<std::pair<int64_t, std::string>> byAge;
  byAge.reserve(events_.size());
  for (const auto& [k, ev] : events_) byAge.emplace_back(ev.back(), k);
  // Of 10 keys, 5 go. nth_element moves the oldest before mid without a full sort; a dropped key
  // starts again from zero.
  auto mid = byAge.begin() + static_cast<std::ptrdiff_t>(byAge.size() / 2);
  std::nth_element(byAge.begin(), mid, byAge.end());
  for (auto it = byAge.begin(); it != mid; ++it) events_.erase(it->second);
}

bool RateLimiter::allow(const std::string& key) {
  MutexLock l(mu_);
  int64_t now = clock_.nowMs();
  std::deque<int64_t>& ev = eventsLocked(key, now);
  // A refused call is not recorded, so retrying does not prolong the refusal.
  if (static_cast<int>(ev.size()) >= max_) return false;
  ev.push_back(now);
  return true;
}

bool RateLimiter::wouldAllow(const std::string& key) {
  MutexLock l(mu_);
  return static_cast<int>(eventsLocked(key, clock_.nowMs()).size()) < max_;
}

void RateLimiter::count(const std::string& key) {
  MutexLock l(mu_);
  int64_t now = clock_.nowMs();
  eventsLocked(key, now).push_back(now);
}

void RateLimiter::reset(const std::string& key) {
  MutexLock l(mu_);
  events_.erase(key);
}

namespace {

class SharedLimiter final : public Limiter {
 public:
  SharedLimiter(SharedLimits& shared, std::string bucket, int max, std::chrono::milliseconds window,
                const WallClock& clock)
      : shared_(shared), bucket_(std::move(bucket)), max_(max), windowMs_(window.count()), clock_(clock) {}

  bool allow(const std::string& key) override { return run(LimitOp::kAllow, key); }
  bool wouldAllow(const std::string& key) override { return run(LimitOp::kWouldAllow, key); }
  void count(const std::string& key) override { (void)run(LimitOp::kCount, key); }
  void reset(const std::string& key) override { (void)run(LimitOp::kReset, key); }

 private:
  bool run(LimitOp op, const std::string& key) {
    auto r = shared_.limit(op, bucket_, key, max_, windowMs_, clock_.nowMs());
    // When the store fails, allow and wouldAllow refuse; for count and reset the failure is only
    // logged.
    if (!r) {
      logf("rate limit %s: %s", bucket_.c_str(), r.error().message().c_str());
      return false;
    }
    return r.value();
  }

  SharedLimits& shared_;
  const std::string bucket_;
  const int max_;
  const int64_t windowMs_;
  const WallClock& clock_;
};

}  // namespace

// The limiter keeps references, so shared and clock must outlive it.
std::unique_ptr<Limiter> makeLimiter(SharedLimits* shared, std::string bucket, int max,
                                     std::chrono::milliseconds window, const WallClock& clock) {
  if (shared) return std::make_unique<SharedLimiter>(*shared, std::move(bucket), max, window, clock);
  return std::make_unique<RateLimiter>(max, window, clock);
}

}  // namespace qlm::svc
