// The connection manager's walk over the device list, with a scripted
// world: which devices are listed online or heard on the LAN, which links
// exist, and whether a LAN dial succeeds.
#include "core/link/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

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
    h.forceRelayOnly = forceRelayOnly;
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
    h.dialLAN = [this](const std::string& addr, const std::string& id) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      ++dials;
      lastDial = addr + "|" + id;
      if (!dialWorks) return Error("connection refused");
      ranks[id] = 3;
      return {};
    };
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
  c.pass();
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

}  // namespace
}  // namespace qlm
