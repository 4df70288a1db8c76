// The connection manager's walk over the device list, with a scripted
// world: which devices are listed online or heard on the LAN, which links
// exist, and whether a LAN dial succeeds.
#include "core/link/connector.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/link/relay_dialer.h"
#include "tests/support/silent_link.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;

TEST(Connector, BackoffDoublesFromTenSecondsToHalfAnHour) {
  const std::pair<Duration, Duration> cases[] = {
      {0s, 10s}, {10s, 20s}, {20s, 40s}, {40s, 80s}, {80s, 160s}, {1280s, 1800s}, {1800s, 1800s},
  };
  for (const auto& [now, next] : cases) EXPECT_EQ(nextBackoff(now), next) << now.count();
}

TEST(Connector, FingerprintLeavesOutLoopback) {
  const std::string fp = networkFingerprint();
  EXPECT_EQ(fp.find("127.0.0.1"), std::string::npos) << fp;
  EXPECT_EQ(fp.find("::1,"), std::string::npos) << fp;
}

// A world the manager sees through its hooks.
struct World {
  World() {
    for (const char* id : {"me", "lan", "online", "offline", "relayed"}) {
      Device d;
      d.ID = id;
      d.Name = std::string("N-") + id;
      list.push_back(d);
    }
    list[2].Online = true;
    list[4].Online = true;
    addrs["lan"] = "10.0.0.2:47781";
    ranks["relayed"] = 2;
  }
  ConnectorHooks hooks() {
    ConnectorHooks h;
    h.ownID = "me";
    h.devices = [this] { return list; };
    // Attempts run on threads of their own: the world is read and changed
    // under its lock.
    h.linkRank = [this](const std::string& id) {
      std::lock_guard<std::mutex> lock(mu);
      return ranks.count(id) ? ranks.at(id) : 0;
    };
    h.lanAddr = [this](const std::string& id) {
      std::lock_guard<std::mutex> lock(mu);
      return addrs.count(id) ? addrs.at(id) : std::string();
    };
    auto lanAddr = h.lanAddr;
    auto dial = [this](const std::string& addr, const std::string& id, Duration timeout) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      ++dials;
      lastDial = addr + "|" + id;
      EXPECT_EQ(timeout, kLANConnectTimeout);
      if (!dialWorks) return Error("connection refused");
      ranks[id] = 3;
      return {};
    };
    h.dialers.push_back(std::make_shared<LanTcpDialer>(lanAddr, dial, forceRelayOnly));
    h.active = [this] { return active.load(); };
    h.fingerprint = [] { return std::string("10.0.0.1"); };
    h.notify = [this] { ++notified; };
    return h;
  }
  std::mutex mu;
  std::vector<Device> list;
  std::map<std::string, int> ranks;
  std::map<std::string, std::string> addrs;
  std::atomic<bool> dialWorks{false};
  bool forceRelayOnly = false;
  std::atomic<bool> active{true};
  std::atomic<int> dials{0};
  std::atomic<int> notified{0};
  std::string lastDial;
};

// Runs one pass and waits for the attempts it started.
void passAndSettle(Connector& c, const std::vector<std::string>& ids) {
  c.pass(Clock::now());
  for (const std::string& id : ids) {
    for (int i = 0; i < 5000; ++i) {
      auto r = c.record(id);
      if (!r || !r->busy) break;
      std::this_thread::sleep_for(1ms);
    }
  }
}

TEST(Connector, AttemptsReachableDevicesAndBacksOffAfterFailures) {
  World w;
  auto c = Connector::manual(w.hooks());
  passAndSettle(*c, {"lan", "online", "relayed"});
  // Heard on the LAN: dialled there. Listed online: attempted (nothing to
  // dial yet). Listed offline and never heard: never attempted.
  EXPECT_EQ(w.dials, 1);
  EXPECT_EQ(w.lastDial, "10.0.0.2:47781|lan");
  for (const char* id : {"lan", "online"}) {
    auto r = c->record(id);
    ASSERT_TRUE(r) << id;
    EXPECT_TRUE(r->waiting) << id;
    EXPECT_EQ(r->backoff, 10s) << id;
    EXPECT_GT(r->nextTry, Clock::now() + 9s) << id;
  }
  auto off = c->record("offline");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->waiting);
  EXPECT_FALSE(c->record("me"));
  EXPECT_GE(w.notified, 3);

  // Backed off: the next pass attempts nothing.
  passAndSettle(*c, {"lan"});
  EXPECT_EQ(w.dials, 1);

  // Came onto this network: due at once, and this time the dial works.
  w.dialWorks = true;
  c->resetPeer("lan");
  passAndSettle(*c, {"lan"});
  EXPECT_EQ(w.dials, 2);
  auto lan = c->record("lan");
  EXPECT_FALSE(lan->waiting);
  EXPECT_EQ(lan->backoff, 0s);
}

TEST(Connector, ALanOrDirectLinkClearsTheRecord) {
  World w;
  auto c = Connector::manual(w.hooks());
  passAndSettle(*c, {"online"});
  c->setErr("online", "no direct path");
  ASSERT_TRUE(c->record("online")->waiting);
  {
    std::lock_guard<std::mutex> lock(w.mu);
    w.ranks["online"] = 3;  // linked meanwhile by the other side
  }
  passAndSettle(*c, {});
  auto r = c->record("online");
  EXPECT_FALSE(r->waiting);
  EXPECT_EQ(r->backoff, 0s);
  EXPECT_EQ(r->lastErr, "");
}

TEST(Connector, RelayedDevicesAreTriedDirectlyAtMostEveryTenMinutes) {
  World w;
  w.list = {w.list[0], w.list[4]};  // me, relayed
  auto c = Connector::manual(w.hooks());
  passAndSettle(*c, {"relayed"});
  auto r = c->record("relayed");
  ASSERT_TRUE(r);
  EXPECT_NE(r->lastDirect, Clock::time_point{});
  // Its relayed link exists, so the attempt counts as a success.
  EXPECT_FALSE(r->waiting);
  // Coming online again does not shorten the ten minutes; a network change
  // does.
  {
    std::lock_guard<std::mutex> lock(w.mu);
    w.addrs["relayed"] = "10.0.0.9:47781";
  }
  c->resetPeer("relayed");
  passAndSettle(*c, {"relayed"});
  EXPECT_EQ(w.dials, 0);
  c->resetAll();
  passAndSettle(*c, {"relayed"});
  EXPECT_EQ(w.dials, 1);
}

TEST(Connector, NothingIsAttemptedWhileInactiveOrOverLanWhenRelayOnly) {
  World w;
  w.active = false;
  auto c = Connector::manual(w.hooks());
  passAndSettle(*c, {});
  EXPECT_FALSE(c->record("lan"));

  World r;
  r.forceRelayOnly = true;
  auto rc = Connector::manual(r.hooks());
  passAndSettle(*rc, {"lan"});
  EXPECT_EQ(r.dials, 0);
  EXPECT_TRUE(rc->record("lan")->waiting);
}

// A world whose devices can be reached through a relay: asking it links.
struct RelayedWorld : World {
  ConnectorHooks hooks() {
    ConnectorHooks h = World::hooks();
    RelayDialer::Hooks r;
    r.candidates = [](const std::string& id) {
      return std::vector<std::shared_ptr<Link>>{std::make_shared<testing::SilentLink>("via", "l-" + id)};
    };
    r.dial = [this](Link&, const std::string& id) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      relayed.push_back(id);
      ranks[id] = 2;
      return {};
    };
    r.linkRank = h.linkRank;
    r.deviceName = [](const std::string& id) { return id; };
    h.dialers.push_back(std::make_shared<RelayDialer>(std::move(r), false));
    h.directRetry = directRetry;
    return h;
  }
  std::vector<std::string> relayed;  // the devices relaying was asked for, in order
  Duration directRetry = kDirectRetry;
};

TEST(Connector, RelayingIsTheLastWayAndNeverStackedOnARelay) {
  // Relay only: the LAN is not dialled; a device already linked through a
  // relay is not relayed again.
  RelayedWorld w;
  w.forceRelayOnly = true;
  auto c = Connector::manual(w.hooks());
  passAndSettle(*c, {"lan", "online", "relayed"});
  EXPECT_EQ(w.dials, 0);
  std::sort(w.relayed.begin(), w.relayed.end());
  EXPECT_EQ(w.relayed, (std::vector<std::string>{"lan", "online"}));
  EXPECT_FALSE(c->record("online")->waiting);

  // The LAN first when it works; relaying only when it does not.
  RelayedWorld l;
  l.list = {l.list[0], l.list[1], l.list[2]};  // me, lan, online
  l.dialWorks = true;
  auto lc = Connector::manual(l.hooks());
  passAndSettle(*lc, {"lan", "online"});
  EXPECT_EQ(l.dials, 1);
  EXPECT_EQ(l.relayed, std::vector<std::string>{"online"});
}

TEST(Connector, ShortenedDirectRetryTriesRelayedDevicesSooner) {
  RelayedWorld w;
  w.list = {w.list[0], w.list[4]};  // me, relayed
  w.addrs["relayed"] = "10.0.0.9:47781";
  w.directRetry = 2s;
  auto c = Connector::manual(w.hooks());
  const Clock::time_point t0 = Clock::now();
  auto passAt = [&](Clock::time_point at) {
    c->pass(at);
    for (int i = 0; i < 5000 && c->record("relayed") && c->record("relayed")->busy; ++i)
      std::this_thread::sleep_for(1ms);
  };
  passAt(t0);
  EXPECT_EQ(w.dials, 1);  // the direct try, no relaying over the relay
  passAt(t0 + 1s);
  EXPECT_EQ(w.dials, 1);
  passAt(t0 + 3s);
  EXPECT_EQ(w.dials, 2);
  EXPECT_TRUE(w.relayed.empty());
}

TEST(Connector, ThreadPassesOnPokeAndCloseWaitsForAttempts) {
  World w;
  w.list.resize(3);  // me, lan, online
  auto c = Connector::start(w.hooks());
  for (int i = 0; i < 5000 && w.dials == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(w.dials, 1);
  c->poke();
  c->close();
  c->close();
  auto r = c->record("online");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->busy);
}

// A way to reach a device that is due from a given time on and succeeds
// or fails as told; every call is written to a shared log.
class ScriptedDialer final : public Dialer {
 public:
  ScriptedDialer(std::string name, int rank, std::vector<std::string>* log, std::mutex* mu)
      : name_(std::move(name)), rank_(rank), log_(log), mu_(mu) {}
  std::string_view kind() const override { return name_; }
  int rank() const override { return rank_; }
  bool due(const Device& d, Clock::time_point now) override {
    std::lock_guard<std::mutex> lock(*mu_);
    log_->push_back("due " + name_ + " " + d.ID);
    return now >= dueFrom;
  }
  Status dial(const Device& d, Clock::time_point deadline) override {
    std::lock_guard<std::mutex> lock(*mu_);
    log_->push_back("dial " + name_ + " " + d.ID);
    lastDeadline = deadline;
    if (!works) return Error("no answer");
    return {};
  }
  Clock::time_point dueFrom{};
  bool works = false;
  Clock::time_point lastDeadline{};

 private:
  const std::string name_;
  const int rank_;
  std::vector<std::string>* log_;
  std::mutex* mu_;
};

// Dialers are tried by rank whatever order they were given in; one that is
// not due is skipped; the first that makes a link ends the attempt; the
// pass's time (not the clock's) decides what is due, when the attempt's
// connection must be up, and when the device is tried again.
TEST(Connector, DialersRunInRankOrderAtThePassTime) {
  World w;
  w.list = {w.list[0], w.list[2]};  // me, online
  std::vector<std::string> log;
  auto late = std::make_shared<ScriptedDialer>("late", 30, &log, &w.mu);
  auto early = std::make_shared<ScriptedDialer>("early", 5, &log, &w.mu);
  auto middle = std::make_shared<ScriptedDialer>("middle", 20, &log, &w.mu);
  ConnectorHooks h = w.hooks();
  h.dialers = {late, early, middle};  // the LAN dialer of the world is left out
  auto c = Connector::manual(std::move(h));

  const Clock::time_point t0 = Clock::now() + std::chrono::hours(1);
  middle->dueFrom = t0 + 1h;  // not due in the first pass
  c->pass(t0);
  for (int i = 0; i < 5000 && (!c->record("online") || c->record("online")->busy); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard<std::mutex> lock(w.mu);
    EXPECT_EQ(log, (std::vector<std::string>{"due early online", "dial early online", "due middle online",
                                             "due late online", "dial late online"}));
    EXPECT_EQ(early->lastDeadline, t0 + kAttemptDeadline);
    log.clear();
  }
  auto r = c->record("online");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->waiting);
  EXPECT_GE(r->nextTry, t0 + 10s);
  EXPECT_LT(r->nextTry, t0 + 11s);

  // Still backed off at the pass's time: nothing is asked.
  c->pass(t0 + 5s);
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard<std::mutex> lock(w.mu);
    EXPECT_TRUE(log.empty());
  }

  // An hour later the middle one is due and makes the link: the last one
  // is not asked.
  middle->works = true;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    w.ranks.erase("online");
  }
  c->pass(t0 + 2h);
  for (int i = 0; i < 5000 && c->record("online")->busy; ++i) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard<std::mutex> lock(w.mu);
    EXPECT_EQ(log, (std::vector<std::string>{"due early online", "dial early online", "due middle online",
                                             "dial middle online"}));
  }
  r = c->record("online");
  EXPECT_FALSE(r->waiting);
  EXPECT_EQ(r->backoff, 0s);
}

}  // namespace
}  // namespace qlm
