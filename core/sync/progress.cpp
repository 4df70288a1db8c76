/*
 * Tracks how much of a transfer is done and estimates its speed and remaining time. Received bytes
 * go both into per-item in-flight counts and into a ring of time buckets, from which average rates
 * are taken. Settling an item swaps its in-flight bytes for its final size, and a mutex guards
 * these shared counters.
 */
#include "core/sync/progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qlm {

// Negative sizes count as 0, and a sum too large for int64_t stays at the maximum instead of
// overflowing.
int64_t addSizes(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(std::max<int64_t>(a, 0), std::max<int64_t>(b, 0), &sum)) {
    return std::numeric_limits<int64_t>::max();
  }
  return sum;
}

void RateEstimator::start(Clock::time_point now) {
  started_ = true;
  start_ = now;
  newest_ = 0;
  bytes_.fill(0);
}

int64_t RateEstimator::bucketOf(Clock::time_point t) const {
  if (t <= start_) return 0;
  return (t - start_) / kBucket;
}

void RateEstimator::add(int64_t bytes, Clock::time_point now) {
  if (!started_) start(now);
  // A sample stamped earlier than the newest one is credited to the newest bucket, so the ring
  // never moves backwards.
  const int64_t b = std::max(bucketOf(now), newest_);
  // Buckets skipped since the newest sample held nothing.
  for (int64_t k = newest_ + 1; k <= b && k <= newest_ + kWindowBuckets; ++k) bytes_[k % kWindowBuckets] = 0;
  newest_ = b;
  bytes_[b % kWindowBuckets] += bytes;
}

double RateEstimator::rateOver(int buckets, Clock::time_point now) const {
  const int64_t cur = bucketOf(now);
  int64_t sum = 0;
  for (int64_t k = cur - buckets + 1; k <= cur; ++k) {
    // A slot holds bucket k only while k is among the last kWindowBuckets up to newest_. Older
    // slots have been reused and later ones not yet cleared, so both count as zero.
    if (k < 0 || k > newest_ || k <= newest_ - kWindowBuckets) continue;
    sum += bytes_[k % kWindowBuckets];
  }
  // The span those buckets cover: whole buckets before the current one and
  // the elapsed part of it, never before the start.
  const Duration intoCur = (now - start_) - cur * kBucket;
  Duration span = (buckets - 1) * kBucket + intoCur;
  span = std::min<Duration>(span, now - start_);
  const double secs = std::chrono::duration<double>(span).count();
  if (secs <= 0) return 0;
  return static_cast<double>(sum) / secs;
}

RateEstimate RateEstimator::estimate(int64_t bytesLeft, Clock::time_point now) const {
  RateEstimate e;
  if (!started_ || now <= start_) return e;
  const double rate = rateOver(kWindowBuckets, now);
  e.bytesPerSecond = static_cast<int64_t>(std::llround(rate));
  if (now - start_ < kWarmUp || rate <= 0) return e;
  const double recent = rateOver(kShortBuckets, now);
  // The short and full windows must agree within kSteadyFactor in both directions; otherwise the
  // speed is reported without a time left.
  if (recent * kSteadyFactor < rate || recent > rate * kSteadyFactor) return e;
  e.secondsLeft = std::llround(static_cast<double>(std::max<int64_t>(bytesLeft, 0)) / rate);
  return e;
}

void TransferProgress::begin(int64_t files, int64_t bytes) {
  MutexLock lock(mu_);
  files_ = files;
  bytes_ = bytes;
  filesDone_ = bytesDone_ = inFlightBytes_ = 0;
  inFlight_.clear();
  rate_.start(Clock::now());
}

void TransferProgress::received(int item, int64_t n) {
  const auto now = Clock::now();
  bool tick = false;
  {
    MutexLock lock(mu_);
    inFlight_[item] = addSizes(inFlight_[item], n);
    inFlightBytes_ = addSizes(inFlightBytes_, n);
    rate_.add(n, now);
    if (tick_ && now - lastTick_ >= std::chrono::seconds(1)) {
      lastTick_ = now;
      tick = true;
    }
  }
  // Called after mu_ is released, so the callback can call figures(), which takes the same lock.
  if (tick) tick_();
}

void TransferProgress::settled(int item, int64_t size) {
  MutexLock lock(mu_);
  // Without this removal the item would count twice: with 60 bytes in flight and a size of 100,
  // in-flight drops by 60 and done grows by 100.
  if (auto it = inFlight_.find(item); it != inFlight_.end()) {
    inFlightBytes_ -= it->second;
    inFlight_.erase(it);
  }
  ++filesDone_;
  bytesDone_ = addSizes(bytesDone_, size);
}

ProgressFigures TransferProgress::figures(Clock::time_point now) const {
  MutexLock lock(mu_);
  ProgressFigures p;
  p.files = files_;
  p.bytes = bytes_;
  p.filesLeft = std::max<int64_t>(files_ - filesDone_, 0);
  // A file may arrive larger than the index said: never below nothing.
  p.bytesLeft = p.filesLeft == 0 ? 0 : std::max<int64_t>(std::max<int64_t>(bytes_ - bytesDone_, 0) - inFlightBytes_, 0);
  p.rate = rate_.estimate(p.bytesLeft, now);
  return p;
}

}  // namespace qlm
