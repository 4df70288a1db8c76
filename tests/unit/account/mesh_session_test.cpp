// The mesh service session against a scripted service: the handshake and
// its signature, device lists, signals in both directions, requests
// answered out of order or not at all, unreadable messages, refusals and
// removal during the handshake, and devices shown offline after a session.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/account/mesh_service.h"
#include "core/app/app.h"
#include "core/app/engine_account_host.h"
#include "core/base/codec.h"
#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/proto/labels.h"
#include "tests/support/app_access.h"
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/account/eventually.h"
#include "tests/unit/account/scripted_mesh.h"

namespace qlm {
namespace {

using testing::eventually;
using testing::ScriptedMesh;

SvcMsg request(std::string t, std::string name = "", std::string id = "") {
  SvcMsg m;
  m.T = std::move(t);
  m.Name = std::move(name);
  m.ID = std::move(id);
  return m;
}

// Another device of the account with a key of its own.
struct OtherDevice {
  std::string id, pub;
  static OtherDevice make() {
    Ed25519Seed seed{};
    randomBytes(seed);
    Ed25519Priv priv = ed25519FromSeed(seed);
    Ed25519Pub pub{};
    std::copy(priv.begin() + 32, priv.end(), pub.begin());
    return {deviceIDFromPub(pub), pubText(pub)};
  }
  std::string json(bool online) const {
    return dumpJson(Json{{"id", id}, {"name", "other " + id.substr(0, 4)}, {"pub", pub}, {"online", online}});
  }
};

// Signals the engine passes on, in order.
struct SignalLog {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> got;
  void add(const std::string& from, const std::string& data) {
    std::lock_guard<std::mutex> l(mu);
    got.emplace_back(from, data);
    cv.notify_all();
  }
  std::optional<std::pair<std::string, std::string>> next() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 20s, [&] { return !got.empty(); });
    if (got.empty()) return std::nullopt;
    auto v = got.front();
    got.pop_front();
    return v;
  }
};

class MeshSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkdirAll(dir.path(), 0700).ok());
    ASSERT_TRUE(writeFileAtomic(dir.sub("config.json"),
                                R"({"name":"here","account":{"id":"acct1","provider":"email","halvex":true}})")
                    .ok());
    AppOptions o = testing::offlineOptions();
    o.Core.LANPort = -1;
    o.ServiceURL = mesh.url();
    auto a = openApp(dir.path(), o);
    ASSERT_TRUE(a.ok()) << a.error().message();
    app = std::move(a.value());
    engineOf(*app).setSignalHandler([this](const std::string& f, const std::string& d) { signals.add(f, d); });
    host = std::make_unique<EngineAccountHost>(engineOf(*app));
  }
  void TearDown() override {
    if (svc) svc->close();
    threads.closeAndJoin();
    if (app) app->stop();
    unsetenv("QLM_ACCOUNT");
  }
  Engine& engine() { return engineOf(*app); }
  std::string me() { return app->identity().id(); }
  std::string meJson() {
    return dumpJson(Json{{"id", me()}, {"name", "here"}, {"pub", pubText(app->identity().pub())}, {"online", true}});
  }
  // Sends `m` on a thread of its own; the result lands in `out`.
  std::thread inBackground(SvcMsg m, Result<SvcMsg>& out, Duration limit = 20s) {
    return std::thread([this, m, &out, limit] { out = svc->request(deadlineIn(limit), m); });
  }
  // Starts the session and plays the service's side of the handshake.
  std::shared_ptr<ScriptedMesh::Peer> connect(const std::string& devicesJson) {
    svc = startService(*host, threads, mesh.url());
    auto peer = handshake(devicesJson);
    if (peer) {
      EXPECT_TRUE(eventually([&] { return svc->connected().first; }));
    }
    return peer;
  }
  // Plays the service's side of the next session's handshake.
  std::shared_ptr<ScriptedMesh::Peer> handshake(const std::string& devicesJson) {
    std::string query;
    auto peer = mesh.accept(20s, &query);
    if (!peer) return nullptr;
    EXPECT_EQ(query, "account=acct1&device=" + me());
    peer->send(R"({"t":"challenge","nonce":"n-123"})");
    auto auth = peer->read();
    EXPECT_TRUE(auth.has_value());
    if (!auth) return nullptr;
    auto j = parseJson(*auth).value();
    EXPECT_EQ(j["t"], "auth");
    auto sig = base64UrlDecode(j["sig"].get<std::string>());
    std::string signedText = std::string(kServiceAuthLabel) + "n-123\nacct1\n" + me();
    EXPECT_TRUE(sig.ok() && ed25519Verify(app->identity().pub(), asBytes(signedText), sig.value()));
    peer->send(R"({"t":"ready","devices":)" + devicesJson + "}");
    return peer;
  }

  testing::TempDir dir;
  std::unique_ptr<App> app;
  std::unique_ptr<EngineAccountHost> host;  // the engine as the session sees it
  ServiceThreads threads;                   // the session threads the test starts
  ScriptedMesh mesh;
  std::shared_ptr<Service> svc;
  SignalLog signals;
};

TEST_F(MeshSession, HandshakeDeviceListsAndSignals) {
  OtherDevice b = OtherDevice::make(), stranger = OtherDevice::make();
  auto peer = connect("[" + meJson() + "," + b.json(true) + "]");
  ASSERT_TRUE(peer);
  EXPECT_EQ(svc->generation(), 1);
  EXPECT_TRUE(eventually([&] { return engine().getHub() == svc; }));
  ASSERT_EQ(engine().devices().size(), 2u);

  // Signals: from a stranger and without data they are dropped; from a
  // listed device the data arrives as it was written.
  peer->send(R"({"t":"signal","from":")" + stranger.id + R"(","data":{"x":1}})");
  peer->send(R"({"t":"signal","from":")" + b.id + R"("})");
  peer->send("pong");
  peer->send("{not json");
  peer->send(R"({"t":"signal","from":")" + b.id + R"(","data": {"k" : [1, 2.50]} })");
  auto s = signals.next();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->first, b.id);
  EXPECT_EQ(s->second, R"({"k" : [1, 2.50]})");

  // The session went on after the unreadable message: a new list replaces
  // the old one.
  peer->send(R"({"t":"devices","devices":[)" + meJson() + "]}");
  EXPECT_TRUE(eventually([&] { return engine().devices().size() == 1; }));

  // A signal out: the data is embedded unchanged.
  ASSERT_TRUE(svc->send(b.id, R"({"sid": "ab"})").ok());
  EXPECT_EQ(peer->read(), R"({"t":"signal","to":")" + b.id + R"(","data":{"sid": "ab"}})");
  EXPECT_FALSE(svc->send(b.id, "{broken").ok());

  // A handler may answer at once, on the session's own thread.
  peer->send(R"({"t":"devices","devices":[)" + meJson() + "," + b.json(true) + "]}");
  EXPECT_TRUE(eventually([&] { return engine().devices().size() == 2; }));
  engine().setSignalHandler([&](const std::string& from, const std::string&) {
    EXPECT_TRUE(engine().getHub()->send(from, R"({"t":"answer"})").ok());
  });
  peer->send(R"({"t":"signal","from":")" + b.id + R"(","data":{"t":"offer"}})");
  EXPECT_EQ(peer->read(), R"({"t":"signal","to":")" + b.id + R"(","data":{"t":"answer"}})");
}

TEST_F(MeshSession, RequestsGetTheirOwnRepliesInAnyOrder) {
  auto peer = connect("[" + meJson() + "]");
  ASSERT_TRUE(peer);
  Result<SvcMsg> first = Error("unset"), second = Error("unset");
  std::thread t1 = inBackground(request("remove", "", "dev1"), first);
  auto r1 = peer->read();
  std::thread t2 = inBackground(request("rename", "n"), second);
  auto r2 = peer->read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, R"({"t":"remove","id":"dev1","rid":"1"})");
  EXPECT_EQ(*r2, R"({"t":"rename","name":"n","rid":"2"})");
  // Answered the other way round, plus a reply nobody waits for.
  peer->send(R"({"t":"reply","rid":"99","ok":true})");
  peer->send(R"({"t":"reply","rid":"2","ok":true})");
  peer->send(R"({"t":"reply","rid":"1","ok":false,"err":"That computer is not on this account."})");
  t1.join();
  t2.join();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "That computer is not on this account.");
  EXPECT_TRUE(second.ok());

  // A refusal without a reason has the general text.
  std::thread t3 = inBackground(request("delete_account"), first);
  auto r3 = peer->read();
  ASSERT_TRUE(r3);
  peer->send(R"({"t":"reply","rid":"3","ok":false})");
  t3.join();
  EXPECT_EQ(first.error().message(), "the service refused the request");
}

TEST_F(MeshSession, ARequestNotAnsweredInTimeEndsWithTheDeadline) {
  auto peer = connect("[" + meJson() + "]");
  ASSERT_TRUE(peer);
  auto r = svc->request(deadlineIn(300ms), request("rename", "slow"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kErrTimeout));
  ASSERT_TRUE(peer->read().has_value());
  // The late reply finds no waiter; the next request gets its own.
  peer->send(R"({"t":"reply","rid":"1","ok":false,"err":"late"})");
  Result<SvcMsg> next = Error("unset");
  std::thread t = inBackground(request("rename", "again"), next);
  auto sent = peer->read();
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->find(R"("rid":"2")"), std::string::npos);
  peer->send(R"({"t":"reply","rid":"2","ok":true})");
  t.join();
  EXPECT_TRUE(next.ok());
}

TEST_F(MeshSession, AfterASessionEveryDeviceIsOfflineAndRequestsAreRefused) {
  OtherDevice b = OtherDevice::make();
  auto peer = connect("[" + meJson() + "," + b.json(true) + "]");
  ASSERT_TRUE(peer);
  auto online = [&] {
    for (const Device& d : engine().devices()) {
      if (d.ID == b.id) return d.Online;
    }
    return false;
  };
  EXPECT_TRUE(online());
  // A request waiting when the session ends fails then, not at its deadline.
  Result<SvcMsg> pending = Error("unset");
  std::thread waiting = inBackground(request("rename", "n"), pending, 600s);
  ASSERT_TRUE(peer->read().has_value());
  peer->close();
  waiting.join();
  EXPECT_EQ(pending.error().message(), "not connected to the service");
  EXPECT_TRUE(eventually([&] { return !svc->connected().first; }));
  EXPECT_TRUE(eventually([&] { return !online() && engine().getHub() == nullptr; }));
  EXPECT_EQ(svc->send(b.id, "{}").error().message(), "not connected to the service");
  EXPECT_EQ(svc->request(deadlineIn(1s), request("rename", "n")).error().message(), "not connected to the service");
  // It connects again by itself (after 1 s), as generation 2.
  auto again = mesh.accept();
  ASSERT_TRUE(again);
  again->send(R"({"t":"challenge","nonce":"n2"})");
  ASSERT_TRUE(again->read().has_value());
  again->send(R"({"t":"ready","devices":[)" + meJson() + "]}");
  EXPECT_TRUE(eventually([&] { return svc->generation() == 2 && svc->connected().first; }));
}

TEST_F(MeshSession, HandshakeFailuresEndTheSessionWithTheirReason) {
  struct Case {
    std::string first;   // the service's first message
    std::string second;  // its answer to auth ("" = none expected)
    std::string error;
  };
  const Case cases[] = {
      {R"({"t":"challenge","nonce":""})", "", R"(unexpected "challenge")"},
      {R"({"t":"hello"})", "", R"(unexpected "hello")"},
      {R"({"t":"challenge","nonce":"n"})", R"({"t":"denied","err":"bad signature"})",
       "sign-in to the service failed: bad signature"},
  };
  svc = startService(*host, threads, mesh.url());
  for (const Case& c : cases) {
    auto peer = mesh.accept(150s);  // reconnects come after 1, 2, 4 s
    ASSERT_TRUE(peer) << c.error;
    peer->send(c.first);
    if (!c.second.empty()) {
      ASSERT_TRUE(peer->read().has_value());
      peer->send(c.second);
    }
    EXPECT_TRUE(eventually([&] { return svc->connected().second == c.error; })) << svc->connected().second;
    EXPECT_FALSE(svc->connected().first);
  }
  EXPECT_FALSE(engine().withConfig([](const Config& cfg) { return cfg.Removed; }));
}

TEST_F(MeshSession, RemovedDuringTheHandshakeMarksTheDeviceOnceAndEndsForGood) {
  std::mutex mu;
  int removals = 0;
  setLogSink([&](const std::string& line) {
    if (line.find("this device was removed from the account") != std::string::npos) {
      std::lock_guard<std::mutex> l(mu);
      ++removals;
    }
  });
  svc = startService(*host, threads, mesh.url());
  auto peer = mesh.accept();
  ASSERT_TRUE(peer);
  peer->send(R"({"t":"challenge","nonce":"n"})");
  ASSERT_TRUE(peer->read().has_value());
  peer->send(R"({"t":"removed"})");
  ASSERT_TRUE(svc->waitDone(30s));  // no reconnection
  EXPECT_EQ(svc->connected().second, "this device was removed from the account");
  EXPECT_TRUE(engine().withConfig([](const Config& c) { return c.Removed; }));
  auto saved = readFile(dir.sub("config.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(parseJson(saved.value()).value()["removed"].get<bool>());
  // A second notice changes nothing.
  EXPECT_FALSE(engine().markRemoved());
  setLogSink({});
  EXPECT_EQ(removals, 1);
}

TEST_F(MeshSession, TheTokenLoopHandsOverATokenAndAgainAfterAReconnect) {
  setenv("QLM_ACCOUNT", mesh.url().c_str(), 1);  // the scripted server answers the account calls too
  mesh.setHttpAnswer(200, R"({"challenge":"ch-1","token":"tok-1"})");
  app->startAccount();
  auto peer = handshake("[" + meJson() + "]");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->read(), R"({"t":"token","rid":"1","token":"tok-1"})");
  peer->send(R"({"t":"reply","rid":"1","ok":true})");
  // After a reconnection the token goes again (the stored one: it is fresh).
  peer->close();
  auto again = handshake("[" + meJson() + "]");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read(30s), R"({"t":"token","rid":"2","token":"tok-1"})");
}

TEST_F(MeshSession, SignedOutAtTheAccountServiceMarksTheDeviceRemoved) {
  setenv("QLM_ACCOUNT", mesh.url().c_str(), 1);
  mesh.setHttpAnswer(401, R"({"error":"signed out"})");
  app->startAccount();
  ASSERT_TRUE(handshake("[" + meJson() + "]"));
  EXPECT_TRUE(eventually([&] { return engine().withConfig([](const Config& c) { return c.Removed; }); }));
  EXPECT_FALSE(app->snapshot().SignedIn);
}

}  // namespace
}  // namespace qlm
