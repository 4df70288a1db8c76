// The mesh service against the real service object on 127.0.0.1: join,
// the authenticated WebSocket session, device lists, signals, requests and
// removal, spoken to over real HTTP and WebSocket connections.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/base/json.h"
#include "core/proto/labels.h"
#include "service/mesh.h"
#include "tests/unit/service/mesh_messages.h"
#include "tests/unit/service/service_fixture.h"

namespace qlm::testing {
namespace {

// Reads until the exact message `text` arrives; false when the session ends first.
bool readUntil(WsClient& ws, const std::string& text) {
  while (auto m = ws.read()) {
    if (*m == text) return true;
  }
  return false;
}

class MeshService : public ::testing::Test {
 protected:
  InProcessService svc;
  ServiceDriver& d() { return *svc.driver; }
  TestDevice a1 = TestDevice::make(), a2 = TestDevice::make(), b1 = TestDevice::make();

  std::string request(WsClient& ws, const std::string& rid, Json msg) {
    msg["rid"] = rid;
    EXPECT_TRUE(ws.send(msg.dump()));
    auto reply = ServiceDriver::readType(ws, "reply");
    EXPECT_TRUE(reply.has_value()) << "no reply to " << msg.dump();
    return reply.value_or("");
  }
  // a1 and a2 on one account, both with a session; gives the account ID.
  std::string bothOnline(std::unique_ptr<WsClient>& ws1, std::unique_ptr<WsClient>& ws2) {
    std::string account = d().signInAndJoin(a1, "a@example.com", "one");
    EXPECT_EQ(d().signInAndJoin(a2, "a@example.com", "two"), account);
    ws1 = d().connect(a1, account);
    ws2 = d().connect(a2, account);
    return account;
  }
  // The HTTP status with which a session of `dev` on `account` is refused, or 0.
  int refusal(const std::string& account, const TestDevice& dev) {
    int status = 0;
    EXPECT_FALSE(WsClient::open(d().endpoint(), d().connectTarget(account, dev.id), &status));
    return status;
  }
  // The sign-in answer the program gets for the challenge `nonce`.
  std::string authFor(const TestDevice& dev, const std::string& account, const std::string& nonce) {
    return jsonOf(
        {{"t", "auth"}, {"sig", dev.sign(std::string(kServiceAuthLabel) + nonce + "\n" + account + "\n" + dev.id)}});
  }
};

TEST_F(MeshService, JoinAndAuthenticatedSessionGiveTheDeviceList) {
  ASSERT_TRUE(svc.server);
  std::string token = d().signIn(a1, "a@example.com");
  HttpResult j = d().join(a1, token, "  Desk \x01 one  ");
  ASSERT_EQ(j.status, 200) << j.body;
  Json answer = parsed(j.body);
  std::string account = answer.value("account", "");
  EXPECT_EQ(answer.value("device", ""), a1.id);
  Json self = entryOf(answer, a1.id);
  EXPECT_EQ(self.value("pub", ""), a1.pubText);
  EXPECT_EQ(self.value("name", ""), "Desk   one");
  EXPECT_EQ(self.value("platform", ""), "linux-laptop");
  EXPECT_FALSE(self.value("online", true));

  // A token belongs to the key it was issued for.
  EXPECT_EQ(d().join(a2, token, "other").status, 403);

  std::string ready;
  auto ws = d().connect(a1, account, &ready);
  ASSERT_TRUE(ws);
  Json r = parsed(ready);
  self = entryOf(r, a1.id);
  EXPECT_TRUE(self.value("online", false));
  EXPECT_TRUE(self.value("same_network", false));
  EXPECT_GT(self.value("last_seen", int64_t(0)), 0);
  EXPECT_EQ(r["devices"].size(), 1u);
}

TEST_F(MeshService, ConnectionsThatDoNotProveTheKeyAreRefused) {
  ASSERT_TRUE(svc.server);
  std::string account = d().signInAndJoin(a1, "a@example.com", "one");
  std::string other = d().signInAndJoin(b1, "b@example.com", "two");

  // Devices that are not on the account are refused at the upgrade.
  struct Refused {
    std::string target;
    int status;
  };
  for (const Refused& c : std::vector<Refused>{{d().connectTarget(account, b1.id), 403},
                                               {d().connectTarget(other, a1.id), 403},
                                               {d().connectTarget("nope", a1.id), 403},
                                               {"/v1/connect?device=" + a1.id, 400}}) {
    int status = 0;
    EXPECT_FALSE(WsClient::open(d().endpoint(), c.target, &status)) << c.target;
    EXPECT_EQ(status, c.status) << c.target;
  }

  // Wrong answers to the challenge: another key, no label, wrong account,
  // another message type.
  using Answer = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<Answer, std::string>> answers = {
      {[&](const std::string& n) { return authFor(b1, account, n); }, "bad signature"},
      {[&](const std::string& n) {
         return jsonOf({{"t", "auth"}, {"sig", a1.sign(n + "\n" + account + "\n" + a1.id)}});
       },
       "bad signature"},
      {[&](const std::string& n) { return authFor(a1, other, n); }, "bad signature"},
      {[&](const std::string&) {
         return jsonOf({{"t", "signal"}, {"to", b1.id}});
       },
       "expected auth"},
  };
  for (const auto& [answer, why] : answers) {
    auto ws = WsClient::open(d().endpoint(), d().connectTarget(account, a1.id));
    ASSERT_TRUE(ws);
    Json challenge = parsed(ws->read());
    ASSERT_EQ(challenge.value("t", ""), "challenge");
    ASSERT_EQ(challenge.value("nonce", "").size(), 43u);
    ws->send(answer(challenge.value("nonce", "")));
    Json denied = parsed(ws->read());
    EXPECT_EQ(denied.value("t", ""), "denied");
    EXPECT_EQ(denied.value("err", ""), why);
    EXPECT_FALSE(ws->read().has_value());
    EXPECT_TRUE(ws->closed());
  }
  EXPECT_EQ(svc.server->mesh().onlineSessions(), 0u);
}

TEST_F(MeshService, DeviceListsArePushedWithOnlineSameNetworkAndLastSeen) {
  ASSERT_TRUE(svc.server);
  std::string account = d().signInAndJoin(a1, "a@example.com", "one");
  ASSERT_FALSE(d().signInAndJoin(a2, "a@example.com", "two").empty());
  auto ws1 = d().connect(a1, account);
  ASSERT_TRUE(ws1);

  // a2 comes from another address of this machine: not the same network.
  Endpoint elsewhere = d().endpoint();
  elsewhere.bindAddress = "127.0.0.2";
  ServiceDriver d2(elsewhere, d().outbox());
  std::string ready2;
  auto ws2 = d2.connect(a2, account, &ready2);
  ASSERT_TRUE(ws2);
  Json r2 = parsed(ready2);
  EXPECT_TRUE(entryOf(r2, a1.id).value("online", false));
  EXPECT_FALSE(entryOf(r2, a1.id).value("same_network", true));
  EXPECT_TRUE(entryOf(r2, a2.id).value("same_network", false));

  Json seen = parsed(ServiceDriver::readType(*ws1, "devices"));
  EXPECT_TRUE(entryOf(seen, a2.id).value("online", false));
  EXPECT_FALSE(entryOf(seen, a2.id).value("same_network", true));
  int64_t since = entryOf(seen, a2.id).value("last_seen", int64_t(0));
  EXPECT_GT(since, 0);

  svc.clock.advance(std::chrono::seconds(5));
  ws2->close();
  Json gone = parsed(ServiceDriver::readType(*ws1, "devices"));
  EXPECT_FALSE(entryOf(gone, a2.id).value("online", true));
  EXPECT_EQ(entryOf(gone, a2.id).value("last_seen", int64_t(0)), since + 5000);

  // A newly joined device appears at once, offline.
  TestDevice a3 = TestDevice::make();
  ASSERT_FALSE(d().signInAndJoin(a3, "a@example.com", "three").empty());
  Json joined = parsed(ServiceDriver::readType(*ws1, "devices"));
  EXPECT_EQ(joined["devices"].size(), 3u);
  EXPECT_FALSE(entryOf(joined, a3.id).value("online", true));
}

TEST_F(MeshService, SignalsPassUnchangedWithinOneAccountOnly) {
  ASSERT_TRUE(svc.server);
  std::string account = d().signInAndJoin(a1, "a@example.com", "one");
  ASSERT_EQ(d().signInAndJoin(a2, "a@example.com", "two"), account);
  std::string other = d().signInAndJoin(b1, "b@example.com", "three");
  auto ws1 = d().connect(a1, account);
  auto ws2 = d().connect(a2, account);
  auto wsb = d().connect(b1, other);
  ASSERT_TRUE(ws1 && ws2 && wsb);
  (void)ServiceDriver::readType(*ws1, "devices");  // a2 came online

  // "data" passes byte for byte, and "from" is set by the service.
  const std::string data = R"({"t": "offer", "c": [1, 2.50, "\u00e9"], "k": {}})";
  ASSERT_TRUE(ws1->send(R"({"t":"signal","to":")" + a2.id + R"(","from":"forged","data":)" + data + "}"));
  auto got = ServiceDriver::readType(*ws2, "signal");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"t":"signal","from":")" + a1.id + R"(","data":)" + data + "}");

  // To a device of another account: dropped. A reply to a later request
  // shows a1's messages were handled; b1's own next signal comes first.
  ASSERT_TRUE(ws1->send(R"({"t":"signal","to":")" + b1.id + R"(","data":"leak"})"));
  EXPECT_EQ(parsed(request(*ws1, "1", Json{{"t", "rename"}, {"name", "one"}})).value("ok", false), true);
  ASSERT_TRUE(wsb->send(R"({"t":"signal","to":")" + b1.id + R"(","data":"marker"})"));
  Json next = parsed(ServiceDriver::readType(*wsb, "signal"));
  EXPECT_EQ(next.value("data", ""), "marker");
  EXPECT_EQ(next.value("from", ""), b1.id);

  // Signals without a receiver or without data are ignored, and the session goes on.
  ASSERT_TRUE(ws1->send(R"({"t":"signal","to":")" + a2.id + R"("})"));
  ASSERT_TRUE(ws1->send(R"({"t":"signal","data":1})"));
  ASSERT_TRUE(ws1->send(R"({"t":"signal","to":")" + a2.id + R"(","data":2})"));
  EXPECT_EQ(parsed(ServiceDriver::readType(*ws2, "signal")).value("data", 0), 2);
}

TEST_F(MeshService, SignalsOverTheSendersLimitAreRefusedWithAnError) {
  ASSERT_TRUE(svc.server);
  std::string account = d().signInAndJoin(a1, "a@example.com", "one");
  ASSERT_EQ(d().signInAndJoin(a2, "a@example.com", "two"), account);
  auto ws1 = d().connect(a1, account);
  auto ws2 = d().connect(a2, account);
  ASSERT_TRUE(ws1 && ws2);
  (void)ServiceDriver::readType(*ws1, "devices");  // a2 came online

  const int limit = svc::MeshOptions{}.signalsPerWindow;
  auto signal = [&](int n) { return R"({"t":"signal","to":")" + a2.id + R"(","data":)" + std::to_string(n) + "}"; };
  for (int i = 0; i < limit; i++) ASSERT_TRUE(ws1->send(signal(i)));
  for (int i = 0; i < limit; i++) ASSERT_EQ(parsed(ServiceDriver::readType(*ws2, "signal")).value("data", -1), i);

  // One more within the window: not passed on, and the sender is told why.
  ASSERT_TRUE(ws1->send(signal(limit)));
  Json refused = parsed(ServiceDriver::readType(*ws1, "error"));
  EXPECT_EQ(refused.value("err", ""), svc::kSignalLimitText);

  // The limit is the sender's own: a2 may still signal a1.
  ASSERT_TRUE(ws2->send(R"({"t":"signal","to":")" + a1.id + R"(","data":"back"})"));
  EXPECT_EQ(parsed(ServiceDriver::readType(*ws1, "signal")).value("data", ""), "back");

  // Once the window has passed, a1's signals pass again; the refused one
  // never arrives.
  svc.clock.advance(svc::MeshOptions{}.signalWindow);
  ASSERT_TRUE(ws1->send(signal(limit + 1)));
  EXPECT_EQ(parsed(ServiceDriver::readType(*ws2, "signal")).value("data", -1), limit + 1);
}

TEST_F(MeshService, RequestsAreAnsweredWithTheirRid) {
  ASSERT_TRUE(svc.server);
  std::string token = d().signIn(a1, "a@example.com");
  Json joined = parsed(d().join(a1, token, "one").body);
  std::string account = joined.value("account", "");
  std::string tokenB = d().signIn(b1, "b@example.com");
  auto ws = d().connect(a1, account);
  ASSERT_TRUE(ws);

  struct Case {
    Json msg;
    bool ok;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{"t", "rename"}, {"name", "  Studio  "}}, true, ""},
      {{{"t", "rename"}, {"name", "   "}}, false, "Use a name of 1 to 64 characters."},
      {{{"t", "rename"}, {"name", std::string(65, 'x')}}, false, "Use a name of 1 to 64 characters."},
      {{{"t", "token"}, {"token", token}}, true, ""},
      {{{"t", "token"}, {"token", tokenB}}, false, "The account token belongs to another computer."},
      {{{"t", "token"}, {"token", "made-up"}}, false, "You are signed out. Sign in again."},
      {{{"t", "remove"}, {"id", b1.id}}, false, "That computer is not on this account."},
  };
  int rid = 40;
  for (const Case& c : cases) {
    std::string id = std::to_string(++rid);
    Json reply = parsed(request(*ws, id, c.msg));
    EXPECT_EQ(reply.value("rid", ""), id) << c.msg.dump();
    EXPECT_EQ(reply.value("ok", !c.ok), c.ok) << c.msg.dump();
    EXPECT_EQ(reply.value("err", ""), c.err) << c.msg.dump();
  }

  // The rename reached the device list.
  auto renamed = svc.server->store().device(account, a1.id);
  ASSERT_TRUE(renamed && renamed.value());
  EXPECT_EQ(renamed.value()->name, "Studio");

  // Two requests in flight each get their own reply.
  ASSERT_TRUE(ws->send(Json{{"t", "token"}, {"token", token}, {"rid", "a"}}.dump()));
  ASSERT_TRUE(ws->send(Json{{"t", "token"}, {"token", "x"}, {"rid", "b"}}.dump()));
  std::map<std::string, bool> byRid;
  for (int i = 0; i < 2; ++i) {
    Json reply = parsed(ServiceDriver::readType(*ws, "reply"));
    byRid[reply.value("rid", "")] = reply.value("ok", false);
  }
  EXPECT_EQ(byRid, (std::map<std::string, bool>{{"a", true}, {"b", false}}));
}

TEST_F(MeshService, RemovedDeviceIsToldAndThenRefused) {
  ASSERT_TRUE(svc.server);
  std::unique_ptr<WsClient> ws1, ws2;
  std::string account = bothOnline(ws1, ws2);
  ASSERT_TRUE(ws1 && ws2);

  Json reply = parsed(request(*ws1, "9", Json{{"t", "remove"}, {"id", a2.id}}));
  EXPECT_TRUE(reply.value("ok", false));
  EXPECT_TRUE(ServiceDriver::readType(*ws2, "removed").has_value());
  EXPECT_FALSE(ws2->read().has_value());
  EXPECT_TRUE(ws2->closed());
  Json list;
  do {
    list = parsed(ServiceDriver::readType(*ws1, "devices"));
  } while (list.is_object() && !entryOf(list, a2.id).is_null());
  EXPECT_EQ(list["devices"].size(), 1u);

  EXPECT_EQ(refusal(account, a2), 403);

  // Removing itself (the program's sign-out): the reply, then "removed".
  reply = parsed(request(*ws1, "10", Json{{"t", "remove"}, {"id", a1.id}}));
  EXPECT_TRUE(reply.value("ok", false));
  EXPECT_TRUE(ServiceDriver::readType(*ws1, "removed").has_value());
  EXPECT_EQ(svc.server->mesh().onlineSessions(), 0u);
}

TEST_F(MeshService, DeletingTheAccountSignsEveryDeviceOut) {
  ASSERT_TRUE(svc.server);
  std::unique_ptr<WsClient> ws1, ws2;
  std::string account = bothOnline(ws1, ws2);
  ASSERT_TRUE(ws1 && ws2);

  Json reply = parsed(request(*ws1, "3", Json{{"t", "delete_account"}}));
  EXPECT_TRUE(reply.value("ok", false));
  for (WsClient* ws : {ws1.get(), ws2.get()}) {
    EXPECT_TRUE(ServiceDriver::readType(*ws, "removed").has_value());
    EXPECT_FALSE(ws->read().has_value());
  }
  EXPECT_EQ(refusal(account, a1), 403);
  EXPECT_EQ(refusal(account, a2), 403);
  // The address is free again: a new sign-in makes a new account.
  std::string again = d().signInAndJoin(a1, "a@example.com", "one");
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, account);
}

TEST_F(MeshService, PingLimitsAndReplacedSessions) {
  ASSERT_TRUE(svc.server);
  std::unique_ptr<WsClient> ws1, ws2;
  std::string account = bothOnline(ws1, ws2);
  ASSERT_TRUE(ws1 && ws2);

  ASSERT_TRUE(ws1->send("ping"));
  EXPECT_TRUE(readUntil(*ws1, "pong"));

  // A forwarded signal must stay under 1 MiB; one that would not is dropped
  // and the sender's session goes on.
  const size_t overhead = std::string(R"({"t":"signal","from":"","data":""})").size() + a1.id.size();
  auto signalOf = [&](size_t dataChars) {
    return R"({"t":"signal","to":")" + a2.id + R"(","data":")" + std::string(dataChars, 'x') + "\"}";
  };
  ASSERT_TRUE(ws1->send(signalOf((1 << 20) - overhead)));      // forwarded size: exactly 1 MiB
  ASSERT_TRUE(ws1->send(signalOf((1 << 20) - overhead - 1)));  // one byte under
  Json big = parsed(ServiceDriver::readType(*ws2, "signal"));
  EXPECT_EQ(big.value("data", "").size(), (1u << 20) - overhead - 1);

  // An incoming message over 1 MiB ends the session.
  ASSERT_TRUE(ws2->send(std::string((1 << 20) + 1, ' ')));
  EXPECT_FALSE(ws2->read().has_value());
  EXPECT_TRUE(ws2->closed());
  EXPECT_EQ(ws2->closeCode(), 1009);

  // A second session of the same device replaces the first.
  auto again = d().connect(a1, account);
  ASSERT_TRUE(again);
  while (ws1->read().has_value()) {
  }
  EXPECT_TRUE(ws1->closed());
  ASSERT_TRUE(again->send("ping"));
  EXPECT_TRUE(readUntil(*again, "pong"));
}

TEST(MeshIdle, ASilentSessionIsClosedWhileAnswersOrMessagesKeepOneOpen) {
  using namespace std::chrono_literals;
  // Long enough that a loaded machine answers a ping within half of it.
  InProcessService svc({}, [](svc::ServiceSettings& s) { s.idleTime = 1500ms; });
  ASSERT_TRUE(svc.server);
  ServiceDriver& d = *svc.driver;
  TestDevice answering = TestDevice::make(), talking = TestDevice::make(), silent = TestDevice::make();
  std::string account = d.signInAndJoin(answering, "a@example.com", "answering");
  ASSERT_EQ(d.signInAndJoin(talking, "a@example.com", "talking"), account);
  ASSERT_EQ(d.signInAndJoin(silent, "a@example.com", "silent"), account);
  // The first only reads, so its client answers the service's pings (and
  // sends nothing else); the second never reads but sends a message every
  // 100 ms; the third does neither.
  auto wsAnswering = d.connect(answering, account);
  auto wsTalking = d.connect(talking, account);
  auto wsSilent = d.connect(silent, account);
  ASSERT_TRUE(wsAnswering && wsTalking && wsSilent);
  auto until = std::chrono::steady_clock::now() + 3500ms;  // over two idle times
  for (auto nextSend = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() < until;) {
    (void)wsAnswering->read(50ms);
    if (std::chrono::steady_clock::now() >= nextSend) {
      ASSERT_TRUE(wsTalking->send("pong"));
      nextSend += 100ms;
    }
  }
  while (wsSilent->read(2s).has_value()) {
  }
  EXPECT_TRUE(wsSilent->closed()) << "closed after one idle time without a frame";
  for (WsClient* ws : {wsAnswering.get(), wsTalking.get()}) {
    EXPECT_FALSE(ws->closed()) << (ws == wsAnswering.get() ? "the one answering pings" : "the one sending");
    ASSERT_TRUE(ws->send("ping"));
    EXPECT_TRUE(readUntil(*ws, "pong"));
  }
}

}  // namespace
}  // namespace qlm::testing
