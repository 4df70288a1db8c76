#include "core/sync/progress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qlm {
namespace {

using std::chrono::milliseconds;

// One phase of a transfer: for `ms`, `bytesPerSec` arrive in 100 ms steps.
struct Phase {
  int ms;
  int64_t bytesPerSec;
};

struct EstimateCase {
  const char* name;
  std::vector<Phase> phases;
  int64_t bytesLeft;
  bool shown;           // whether a time remaining is given at the end
  int64_t secondsLeft;  // when shown: the expected time, within 10 %
  int64_t rate;         // the expected rate, within 10 %
};

// Drives an estimator through the phases on a clock of its own.
RateEstimate run(const std::vector<Phase>& phases, int64_t bytesLeft) {
  RateEstimator e;
  Clock::time_point t{};  // any origin
  t += std::chrono::hours(1);
  e.start(t);
  for (const Phase& p : phases) {
    for (int elapsed = 0; elapsed < p.ms; elapsed += 100) {
      t += milliseconds(100);
      if (p.bytesPerSec > 0) e.add(p.bytesPerSec / 10, t);
    }
  }
  return e.estimate(bytesLeft, t);
}

TEST(RateEstimator, Table) {
  const int64_t MB = 1'000'000;
  const EstimateCase cases[] = {
      {"steady rate", {{20'000, 1 * MB}}, 60 * MB, true, 60, 1 * MB},
      {"start-up: 3 s of data is too little", {{3'000, 1 * MB}}, 60 * MB, false, 0, 1 * MB},
      {"start-up: shown after 6 s", {{6'000, 1 * MB}}, 30 * MB, true, 30, 1 * MB},
      // A burst of a second at ten times the rate: the rate moves by a
      // fraction, and no time is shown until the recent rate settles.
      {"burst just now", {{15'000, 1 * MB}, {1'000, 10 * MB}}, 60 * MB, false, 0, 19 * MB / 10},
      {"burst, then steady again", {{15'000, 1 * MB}, {1'000, 10 * MB}, {12'000, 1 * MB}}, 60 * MB, true, 60, 1 * MB},
      // A stall hides the time (the recent rate is nothing) while the
      // 10-second rate falls.
      {"stall of 4 s", {{15'000, 1 * MB}, {4'000, 0}}, 60 * MB, false, 0, 6 * MB / 10},
      {"stall of 12 s", {{15'000, 1 * MB}, {12'000, 0}}, 60 * MB, false, 0, 0},
      {"rate halves: steady once the window follows", {{20'000, 2 * MB}, {20'000, 1 * MB}}, 60 * MB, true, 60, 1 * MB},
      {"nothing left", {{10'000, 1 * MB}}, 0, true, 0, 1 * MB},
  };
  for (const EstimateCase& c : cases) {
    SCOPED_TRACE(c.name);
    RateEstimate e = run(c.phases, c.bytesLeft);
    EXPECT_NEAR(static_cast<double>(e.bytesPerSecond), static_cast<double>(c.rate), 0.1 * c.rate + 1);
    ASSERT_EQ(e.secondsLeft.has_value(), c.shown);
    if (c.shown) {
      EXPECT_NEAR(static_cast<double>(*e.secondsLeft), static_cast<double>(c.secondsLeft), 0.1 * c.secondsLeft + 1);
    }
  }
}

// Once shown for a steady transfer, the time counts down with the bytes:
// it never jumps by more than the time that passed plus a little.
TEST(RateEstimator, SteadyTransferCountsDownWithoutJumps) {
  RateEstimator e;
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
  e.start(t);
  const int64_t total = 100'000'000, rate = 2'000'000;
  int64_t left = total;
  std::optional<int64_t> last;
  for (int step = 0; left > 0; ++step) {
    t += milliseconds(100);
    const int64_t n = std::min(left, rate / 10);
    e.add(n, t);
    left -= n;
    if (step % 10 != 9) continue;
    RateEstimate r = e.estimate(left, t);
    if (!r.secondsLeft) continue;
    if (last) {
      EXPECT_LE(std::abs(*last - 1 - *r.secondsLeft), 1) << "at " << step;
    }
    last = r.secondsLeft;
  }
  EXPECT_TRUE(last.has_value());
}

// Files and bytes left follow the items as they are settled, whether they
// arrived, were refused before a byte came, or failed part-way.
TEST(TransferProgress, FilesAndBytesLeft) {
  TransferProgress p;
  EXPECT_EQ(p.figures(Clock::now()).filesLeft, 0);
  p.begin(3, 3000);
  ProgressFigures f = p.figures(Clock::now());
  EXPECT_EQ(f.files, 3);
  EXPECT_EQ(f.filesLeft, 3);
  EXPECT_EQ(f.bytesLeft, 3000);
  p.received(0, 400);
  EXPECT_EQ(p.figures(Clock::now()).bytesLeft, 2600);
  p.received(0, 600);
  p.settled(0, 1000);
  f = p.figures(Clock::now());
  EXPECT_EQ(f.filesLeft, 2);
  EXPECT_EQ(f.bytesLeft, 2000);
  p.received(1, 300);  // fails part-way: its whole size is no longer left
  p.settled(1, 1000);
  EXPECT_EQ(p.figures(Clock::now()).bytesLeft, 1000);
  p.received(2, 1500);  // larger than its index said
  EXPECT_EQ(p.figures(Clock::now()).bytesLeft, 0);
  p.settled(2, 1000);
  f = p.figures(Clock::now());
  EXPECT_EQ(f.filesLeft, 0);
  EXPECT_EQ(f.bytesLeft, 0);
}

// The front end is told of new figures once, not at every chunk.
TEST(TransferProgress, TicksAtMostOnceASecond) {
  int ticks = 0;
  TransferProgress p([&] { ++ticks; });
  p.begin(1, 100);
  for (int i = 0; i < 50; ++i) p.received(0, 1);
  EXPECT_EQ(ticks, 1);
}

// Sizes come from the peer's index: a negative one counts as nothing and
// a sum never overflows.
TEST(TransferProgress, PeerSizesNeverOverflow) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(addSizes(-5, 3), 3);
  EXPECT_EQ(addSizes(kMax, 1), kMax);
  EXPECT_EQ(addSizes(kMax - 1, kMax - 1), kMax);
  TransferProgress p;
  p.begin(2, kMax);
  p.settled(0, kMax);
  p.received(1, 10);
  ProgressFigures f = p.figures(Clock::now());
  EXPECT_EQ(f.filesLeft, 1);
  EXPECT_EQ(f.bytesLeft, 0);
}

}  // namespace
}  // namespace qlm
