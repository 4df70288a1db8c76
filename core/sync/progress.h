// How far a pull has come: files and bytes left of its work list, the rate
// at which file bytes arrive, and the time remaining at that rate.
//
// The rate is the bytes received in the last 10 seconds over that span
// (less at the start), counted in quarter-second buckets, so a burst or a
// pause of a second moves it by a tenth. A time remaining is given only
// once it can be trusted: after 5 seconds of data, and while the rate of
// the last 3 seconds stays within a factor of 1.5 of the 10-second rate; a
// stall or a burst hides it until the rate is steady again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/sync/apply.h"

namespace qlm {

// a + b for sizes a peer announced: a negative size counts as 0, and the
// sum stops at the largest value instead of overflowing.
int64_t addSizes(int64_t a, int64_t b);

struct RateEstimate {
  int64_t bytesPerSecond = 0;
  std::optional<int64_t> secondsLeft;  // none while not yet steady
};

// The rate/remaining estimator. Time is passed in, so it can be driven by
// a test's clock; samples must not go back in time.
class RateEstimator {
 public:
  static constexpr Duration kBucket = std::chrono::milliseconds(250);
  static constexpr int kWindowBuckets = 40;  // 10 s
  static constexpr int kShortBuckets = 12;   // 3 s
  static constexpr Duration kWarmUp = std::chrono::seconds(5);
  static constexpr double kSteadyFactor = 1.5;

  // Starts the clock: the first data is measured from here.
  void start(Clock::time_point now);
  // `bytes` arrived at `now`.
  void add(int64_t bytes, Clock::time_point now);
  RateEstimate estimate(int64_t bytesLeft, Clock::time_point now) const;

 private:
  int64_t bucketOf(Clock::time_point t) const;
  // Bytes per second over the last `buckets` buckets up to `now`'s (the
  // current, partly elapsed bucket counted for its elapsed part).
  double rateOver(int buckets, Clock::time_point now) const;

  bool started_ = false;
  Clock::time_point start_{};
  int64_t newest_ = 0;  // the bucket number of the newest sample
  std::array<int64_t, kWindowBuckets> bytes_{};
};

struct ProgressFigures {
  int64_t files = 0;  // the work list's
  int64_t bytes = 0;
  int64_t filesLeft = 0;
  int64_t bytesLeft = 0;
  RateEstimate rate;
};

// One pull's progress, fed by the pull's thread and read by the snapshot.
// Every method is safe from any thread (one leaf lock).
class TransferProgress {
 public:
  // `tick` (may be empty) runs on the receiving thread at most once a
  // second while bytes arrive, so a front end can redraw the figures.
  explicit TransferProgress(std::function<void()> tick = {}) : tick_(std::move(tick)) {}
  // The work list is known: `files` files of `bytes` bytes in all.
  void begin(int64_t files, int64_t bytes) EXCLUDES(mu_);
  // `n` bytes of work item `item` arrived.
  void received(int item, int64_t n) EXCLUDES(mu_);
  // File item `item`, `size` bytes by the peer's index, is done with
  // (placed, refused or failed): it is no longer left.
  void settled(int item, int64_t size) EXCLUDES(mu_);
  ProgressFigures figures(Clock::time_point now) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  int64_t files_ GUARDED_BY(mu_) = 0;
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  int64_t filesDone_ GUARDED_BY(mu_) = 0;
  int64_t bytesDone_ GUARDED_BY(mu_) = 0;            // sizes of the settled files
  std::map<int, int64_t> inFlight_ GUARDED_BY(mu_);  // received bytes of files not yet settled
  int64_t inFlightBytes_ GUARDED_BY(mu_) = 0;
  RateEstimator rate_ GUARDED_BY(mu_);
  const std::function<void()> tick_;
  Clock::time_point lastTick_ GUARDED_BY(mu_){};
};

// A file body that tells a TransferProgress about the bytes read through it.
class CountedBody : public FileBody {
 public:
  CountedBody(FileBody& inner, TransferProgress* progress, int item)
      : inner_(inner), progress_(progress), item_(item) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    auto n = inner_.read(out);
    if (n && progress_) progress_->received(item_, static_cast<int64_t>(n.value()));
    return n;
  }

 private:
  FileBody& inner_;
  TransferProgress* progress_;
  int item_;
};

}  // namespace qlm
