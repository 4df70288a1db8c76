// Two service objects sharing one PostgreSQL database (a throw-away
// cluster; skipped without the server binaries), each with its own port,
// as two processes behind a load balancer would run: devices connected to
// different ones see each other online, and signals, renames, removals and
// replaced sessions reach the other one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/base/json.h"
#include "service/mesh.h"
#include "tests/support/pg_cluster.h"
#include "tests/unit/service/mesh_messages.h"
#include "tests/unit/service/service_fixture.h"

namespace qlm::testing {
namespace {

// Reads device lists until one satisfies `ok`; false when none does
// before the session ends or goes quiet.
bool listUntil(WsClient& ws, const std::function<bool(const Json&)>& ok) {
  for (int i = 0; i < 50; ++i) {
    auto m = ServiceDriver::readType(ws, "devices");
    if (!m) return false;
    if (ok(parsed(m))) return true;
  }
  return false;
}

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    PgCluster& pg = PgCluster::shared();
    if (!pg.skipReason().empty()) GTEST_SKIP() << pg.skipReason();
    uri_ = pg.freshDatabase();
    ASSERT_FALSE(uri_.empty());
    auto onDb = [this](svc::ServiceSettings& s) { s.database = uri_; };
    one_ = std::make_unique<InProcessService>(svc::AccountLimits{}, onDb);
    two_ = std::make_unique<InProcessService>(svc::AccountLimits{}, onDb);
    ASSERT_TRUE(one_->server && two_->server);
  }
  ServiceDriver& d1() { return *one_->driver; }
  ServiceDriver& d2() { return *two_->driver; }
  std::string request(WsClient& ws, const std::string& rid, Json msg) {
    msg["rid"] = rid;
    EXPECT_TRUE(ws.send(msg.dump()));
    return ServiceDriver::readType(ws, "reply").value_or("");
  }

  std::string uri_;
  std::unique_ptr<InProcessService> one_, two_;
  TestDevice a1 = TestDevice::make(), a2 = TestDevice::make();
};

TEST_F(TwoProcesses, DevicesOnEitherSeeEachOtherAndTheirChanges) {
  // One account, whichever process the sign-ins reach.
  std::string account = d1().signInAndJoin(a1, "a@example.com", "one");
  ASSERT_EQ(d2().signInAndJoin(a2, "a@example.com", "two"), account);

  auto ws1 = d1().connect(a1, account);
  ASSERT_TRUE(ws1);
  std::string ready;
  auto ws2 = d2().connect(a2, account, &ready);
  ASSERT_TRUE(ws2);
  EXPECT_TRUE(entryOf(parsed(ready), a1.id).value("online", false)) << ready;
  EXPECT_TRUE(entryOf(parsed(ready), a1.id).value("same_network", false)) << "both come from 127.0.0.1";
  EXPECT_TRUE(listUntil(*ws1, [&](const Json& l) { return entryOf(l, a2.id).value("online", false); }));

  // Signals both ways, "data" byte for byte, also when too large for one
  // notification.
  const std::string small = R"({"t": "offer", "c": [1, 2.50, "\u00e9"]})";
  const std::string large = "\"" + std::string(20000, 'x') + "\"";
  for (const std::string& data : {small, large}) {
    ASSERT_TRUE(ws1->send(R"({"t":"signal","to":")" + a2.id + R"(","data":)" + data + "}"));
    auto got = ServiceDriver::readType(*ws2, "signal");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, R"({"t":"signal","from":")" + a1.id + R"(","data":)" + data + "}");
  }
  // A burst shares notifications and arrives whole and in order, a large
  // one in its midst too; it fills more notifications than a batch passes
  // as plain values, and its texts hold what an array literal escapes.
  std::vector<std::string> burst;
  for (int i = 0; i < 40; ++i) {
    burst.push_back(i == 20 ? large
                            : "{\"n\":" + std::to_string(i) + ",\"pad\":\n\"" + std::string(2000, 'p') +
                                  R"(\"\\{,}")" + "}");
  }
  for (const std::string& data : burst) {
    ASSERT_TRUE(ws1->send(R"({"t":"signal","to":")" + a2.id + R"(","data":)" + data + "}"));
  }
  for (const std::string& data : burst) {
    auto got = ServiceDriver::readType(*ws2, "signal");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, R"({"t":"signal","from":")" + a1.id + R"(","data":)" + data + "}");
  }
  ASSERT_TRUE(ws2->send(R"({"t":"signal","to":")" + a1.id + R"(","data":"back"})"));
  EXPECT_EQ(parsed(ServiceDriver::readType(*ws1, "signal")).value("data", ""), "back");

  // A rename on one reaches the other.
  EXPECT_TRUE(parsed(request(*ws2, "1", Json{{"t", "rename"}, {"name", "Studio"}})).value("ok", false));
  EXPECT_TRUE(listUntil(*ws1, [&](const Json& l) { return entryOf(l, a2.id).value("name", "") == "Studio"; }));

  // A device that joins on the other process shows up, offline.
  TestDevice a3 = TestDevice::make();
  ASSERT_EQ(d2().signInAndJoin(a3, "a@example.com", "three"), account);
  EXPECT_TRUE(listUntil(*ws1, [&](const Json& l) {
    Json e = entryOf(l, a3.id);
    return e.is_object() && !e.value("online", true);
  }));

  // A removal by a device on one process ends the session on the other.
  EXPECT_TRUE(parsed(request(*ws1, "2", Json{{"t", "remove"}, {"id", a2.id}})).value("ok", false));
  EXPECT_TRUE(ServiceDriver::readType(*ws2, "removed").has_value());
  EXPECT_TRUE(listUntil(*ws1, [&](const Json& l) { return !entryOf(l, a2.id).is_object(); }));
}

TEST_F(TwoProcesses, ANewerSessionElsewhereReplacesTheOlderAndAStoppedProcessLeavesNoOneOnline) {
  std::string account = d1().signInAndJoin(a1, "a@example.com", "one");
  ASSERT_EQ(d1().signInAndJoin(a2, "a@example.com", "two"), account);
  auto watcher = d2().connect(a2, account);
  ASSERT_TRUE(watcher);
  auto first = d1().connect(a1, account);
  ASSERT_TRUE(first);
  EXPECT_TRUE(listUntil(*watcher, [&](const Json& l) { return entryOf(l, a1.id).value("online", false); }));

  // a1 comes back through the other process: its first session ends.
  auto second = d2().connect(a1, account);
  ASSERT_TRUE(second);
  while (first->read(std::chrono::seconds(10))) {
  }
  EXPECT_TRUE(first->closed());
  // Still online (the newer session), never counted twice; the first
  // process lets go of the ended session once its connection is closed.
  for (int i = 0; i < 100 && one_->server->mesh().onlineSessions() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(one_->server->mesh().onlineSessions(), 0u);
  EXPECT_EQ(two_->server->mesh().onlineSessions(), 2u);

  // Now a1 is held by process two and a2 watches from process one.
  watcher.reset();
  second.reset();
  auto w1 = d1().connect(a2, account);
  ASSERT_TRUE(w1);
  auto again = d2().connect(a1, account);
  ASSERT_TRUE(again);
  EXPECT_TRUE(listUntil(*w1, [&](const Json& l) { return entryOf(l, a1.id).value("online", false); }));
  // Process two stops: its devices are offline for process one at once,
  // with a last-seen time.
  two_.reset();
  EXPECT_TRUE(listUntil(*w1, [&](const Json& l) {
    Json e = entryOf(l, a1.id);
    return !e.value("online", true) && e.value("last_seen", int64_t(0)) > 0;
  }));
}

}  // namespace
}  // namespace qlm::testing
