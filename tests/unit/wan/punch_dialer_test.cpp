// The hole-punching dialer's decisions with fake hooks: when it is due, the
// yield of the greater device ID, a session the device offered recently, and
// what a failure records.
#include "core/wan/punch_dialer.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/base/error.h"
#include "core/wan/punch_session.h"

namespace qlm {
namespace {

// The hooks capture `this` and read the fields when called, so a test may still change a field
// after building the dialer, but the Fakes object must outlive the dialer and stay where it is.
struct Fakes {
  bool udp = true, hub = true, offered = false, stopping = false;
  // A negative rankAfterWait or rankAfterPunch leaves the rank alone; zero or more replaces it
  // inside that hook, as if a link had come up during the call.
  int rank = 0, rankAfterWait = -1, rankAfterPunch = -1;
  Status outcome = okStatus();
  std::vector<Duration> waits;
  int punches = 0;
  Duration punchLimit{};
  std::vector<std::string> errs;

  PunchDialer::Hooks hooks(std::string self) {
    PunchDialer::Hooks h;
    h.self = std::move(self);
    h.udpRunning = [this] { return udp; };
    h.hubUp = [this] { return hub; };
    h.linkRank = [this](const std::string&) { return rank; };
    h.offeredWithin = [this](const std::string&, Duration span) {
      EXPECT_EQ(span, kPunchOfferedWithin);
      return offered;
    };
    h.wait = [this](Duration d) {
      waits.push_back(d);
      // The rank changes before the hook returns, so a dialer that reads the rank again after
      // waiting sees the new link.
      if (rankAfterWait >= 0) rank = rankAfterWait;
      // False tells the dialer that the wait was cut short because the engine is stopping.
      return !stopping;
    };
    h.punch = [this](Clock::time_point deadline, const std::string& id) {
      EXPECT_EQ(id, "bbbb");
      ++punches;
      // Stored as the time left and not as a time point, so a test can compare it with a span; the
      // clock has moved on since the deadline was computed, so the value can fall slightly below
      // the full limit.
      punchLimit = deadline - Clock::now();
      if (rankAfterPunch >= 0) rank = rankAfterPunch;
      return outcome;
    };
    h.setErr = [this](const std::string& id, const std::string& text) { errs.push_back(id + ": " + text); };
    return h;
  }
};

TEST(PunchDialer, DueWithUdpHubAndTheDeviceOnline) {
  const struct {
    const char* name;
    bool udp, hub, online, forceRelayOnly, due;
  } cases[] = {
      {"all there", true, true, true, false, true},  {"no UDP subsystem", false, true, true, false, false},
      {"no hub", true, false, true, false, false},   {"listed offline", true, true, false, false, false},
      {"relay only", true, true, true, true, false},
  };
  // The first row meets all the conditions and each later row breaks exactly one, so a wrong
  // result points to the condition that was ignored.
  for (const auto& c : cases) {
    Fakes f;
    f.udp = c.udp;
    f.hub = c.hub;
    PunchDialer d(f.hooks("aaaa"), c.forceRelayOnly);
    EXPECT_EQ(d.due(Device{.ID = "bbbb", .Online = c.online}, Clock::now()), c.due) << c.name;
  }
}

// The device is "bbbb", so "aaaa" is the smaller ID, which doesn't wait, and "cccc" the greater
// one, which yields. In these rows rank 0 is no link, 2 a relayed one and 3 a direct one.
TEST(PunchDialer, TheGreaterIdYieldsToTheOtherSide) {
  const struct {
    const char* name;
    std::string self;
    int rank;           // the link before
    int rankAfterWait;  // -1: unchanged
    bool offered;
    bool stopping;
    bool ok;
    int waits, punches;
  } cases[] = {
      {"smaller ID punches at once", "aaaa", 0, -1, true, false, true, 0, 1},
      {"greater ID waits, then punches", "cccc", 0, -1, false, false, true, 1, 1},
      {"a direct link came while waiting", "cccc", 0, 3, false, false, true, 1, 0},
      {"the device offered a session", "cccc", 0, -1, true, false, false, 1, 0},
      {"relayed: no wait, still punches", "cccc", 2, -1, false, false, true, 0, 1},
      {"relayed and offered", "cccc", 2, -1, true, false, false, 0, 0},
      {"the engine stops while waiting", "cccc", 0, -1, false, true, false, 1, 0},
  };
  for (const auto& c : cases) {
    Fakes f;
    f.rank = c.rank;
    f.rankAfterWait = c.rankAfterWait;
    f.offered = c.offered;
    f.stopping = c.stopping;
    PunchDialer d(f.hooks(c.self), false);
    // The deadline passed here is the current time, and the rows that expect a punch still get
    // one.
    EXPECT_EQ(d.dial(Device{.ID = "bbbb", .Name = "Bea"}, Clock::now()).ok(), c.ok) << c.name;
    EXPECT_EQ(f.waits.size(), static_cast<size_t>(c.waits)) << c.name;
    for (Duration w : f.waits) EXPECT_EQ(w, kPunchYield) << c.name;
    EXPECT_EQ(f.punches, c.punches) << c.name;
    // The punch outcome is success in all rows, so the rows where dial() fails do so by yielding
    // or stopping, and neither may leave an error on the device.
    EXPECT_TRUE(f.errs.empty()) << c.name << ": only a failed session is recorded";
  }
}

TEST(PunchDialer, AFailedSessionIsRecordedUnlessALinkCameOrTheEngineStops) {
  Fakes f;
  f.outcome = Error(kErrNoDirectPath);
  PunchDialer d(f.hooks("aaaa"), false);
  // The session has a minute of its own, whatever the attempt's deadline.
  Status st = d.dial(Device{.ID = "bbbb", .Name = "Bea"}, Clock::now() + std::chrono::seconds(1));
  EXPECT_FALSE(st.ok());
  // The attempt's deadline is 1 s away, yet more than 59 s remain when the hook runs, so the limit
  // cannot come from that deadline. The upper bound holds because the hook reads the clock after
  // the dialer did.
  EXPECT_GT(f.punchLimit, std::chrono::seconds(59));
  EXPECT_LE(f.punchLimit, kPunchLimit);
  ASSERT_EQ(f.errs.size(), 1u);
  EXPECT_EQ(f.errs[0], "bbbb: no direct path");

  Fakes g;
  g.outcome = Error(kErrTimeout);
  g.rankAfterPunch = 3;  // the device linked to us while our session failed
  PunchDialer e(g.hooks("aaaa"), false);
  // The session timed out, but the rank is 3 by the time it returns, so the dial counts as a
  // success and the timeout is not recorded.
  EXPECT_TRUE(e.dial(Device{.ID = "bbbb", .Name = "Bea"}, Clock::now()).ok());
  EXPECT_TRUE(g.errs.empty());

  Fakes h;
  h.outcome = Error(kErrClosed);  // the engine stops
  PunchDialer stopping(h.hooks("aaaa"), false);
  EXPECT_FALSE(stopping.dial(Device{.ID = "bbbb", .Name = "Bea"}, Clock::now()).ok());
  EXPECT_TRUE(h.errs.empty());
}

}  // namespace
}  // namespace qlm
