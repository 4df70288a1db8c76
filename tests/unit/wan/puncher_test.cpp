// The puncher with real threads and real UDP sockets on loopback: two
// devices, each with its own socket, reader thread and Puncher, passing
// signals to each other in-process. Each device poses as a public address
// (198.51.100.1 and .2) that a tiny translation in the hooks maps to its
// loopback port and back, so the candidates look like the wider network's.
// Datagrams with the priming hop limit are dropped, as they would expire.
#include "core/wan/puncher.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "core/base/text.h"
#include "core/wan/demux.h"
#include "core/wan/udp_socket.h"

namespace qlm {
namespace {

struct Node {
  std::string id;
  IpAddr ip;  // the public address it poses as
  std::optional<UdpSocket> sock;
  std::unique_ptr<Puncher> p;
  std::thread reader;
  std::atomic<int> dials{0};
  Endpoint pub() const { return Endpoint{ip, sock->port()}; }
};

class Lab {
 public:
  explicit Lab(bool forceRelayOnlyB = false) {
    a_.id = "AAAAAAAAAAAAAAAA";
    b_.id = "BBBBBBBBBBBBBBBB";
    a_.ip = *parseIP("198.51.100.1");
    b_.ip = *parseIP("198.51.100.2");
    for (Node* n : {&a_, &b_}) {
      auto s = UdpSocket::listen(0);
      EXPECT_TRUE(s);
      n->sock.emplace(std::move(*s));
    }
    a_.p = std::make_unique<Puncher>(options(a_, b_, false));
    b_.p = std::make_unique<Puncher>(options(b_, a_, forceRelayOnlyB));
    for (Node* n : {&a_, &b_}) n->reader = std::thread([this, n] { read(*n); });
  }
  ~Lab() {
    stop_ = true;
    for (Node* n : {&a_, &b_}) n->reader.join();
    a_.p->close();
    b_.p->close();
  }

  Node a_, b_;
  std::atomic<bool> aToB{true}, bToA{true}, bAnswers{true}, linked{false};
  // A failed QUIC dial of A's opens A's way (as a NAT mapping would).
  std::atomic<bool> openOnFailedDial{false};

 private:
  bool passes(const Node& from) const { return &from == &a_ ? aToB.load() : bToA.load(); }

  PuncherOptions options(Node& self, Node& peer, bool forceRelayOnly) {
    PuncherOptions o;
    o.self = self.id;
    o.forceRelayOnly = forceRelayOnly;
    o.peerName = [](const std::string& id) { return id.substr(0, 1) == "A" ? "Ay" : "Bee"; };
    o.sendSignal = [this, &self, &peer](const std::string& to, const std::string& data) -> Status {
      if (to != peer.id) return Error("not connected to the service");
      if (&self == &b_ && !bAnswers) return okStatus();  // lost on the way
      peer.p->onSignal(self.id, data);
      return okStatus();
    };
    o.gather = [&self](Clock::time_point) {
      Gathered g;
      g.cands = {{self.pub().text(), "srflx"}};
      g.nat.kind = NatClass::easy;
      g.nat.public4 = self.ip.text();
      g.nat.ports = {self.sock->port(), self.sock->port()};
      return g;
    };
    o.sendDatagram = [this, &self, &peer](std::span<const uint8_t> d, const Endpoint& to, int hops) -> Status {
      if (hops == kBirthdayHops || to != peer.pub() || !passes(self)) return okStatus();
      return self.sock->sendTo(d, Endpoint{*parseIP("127.0.0.1"), to.port});
    };
    o.dialQuic = [this, &self, &peer](const Endpoint& to, const std::string& id, Clock::time_point) -> Status {
      ++self.dials;
      if (to != peer.pub() || id != peer.id || !passes(self)) {
        if (&self == &a_ && openOnFailedDial) aToB = true;
        return Error(kErrTimeout);
      }
      linked = true;
      return okStatus();
    };
    o.linked = [this](const std::string&) { return linked.load(); };
    return o;
  }

  void read(Node& n) {
    std::array<uint8_t, 1500> buf;
    PacketRoutes routes;
    routes.probe = [&n](std::span<const uint8_t> d, const Endpoint& from) { n.p->onProbe(d, from); };
    while (!stop_) {
      pollfd pfd{n.sock->fd(), POLLIN, 0};
      if (poll(&pfd, 1, 20) != 1) continue;
      auto got = n.sock->recvFrom(buf);
      if (!got) continue;
      // Back from loopback to the sender's public address.
      const Node& from = got->second.port == a_.sock->port() ? a_ : b_;
      handlePacket(std::span<const uint8_t>(buf.data(), got->first), from.pub(), routes);
    }
  }

  std::atomic<bool> stop_{false};
};

// Waits up to 10 s for `cond`.
template <class F>
bool eventually(F cond) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (cond()) return true;
  }
  return cond();
}

TEST(Puncher, ProbesThroughBothWaysMakeALink) {
  Lab lab;
  Status st = lab.a_.p->connect(Clock::now() + 30s, lab.b_.id);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(lab.linked);
  EXPECT_EQ(lab.a_.dials, 1) << "the initiator dials once";
  EXPECT_EQ(lab.b_.dials, 0) << "the responder only answers";
  EXPECT_EQ(lab.a_.p->sessions(), 0u);
  EXPECT_TRUE(eventually([&] { return lab.b_.p->sessions() == 0; })) << "the responder ends on the link too";
  EXPECT_TRUE(lab.b_.p->offeredWithin(lab.a_.id, 10min));
  EXPECT_FALSE(lab.a_.p->offeredWithin(lab.b_.id, 10min));
}

TEST(Puncher, AFailedDialIsFollowedByAnother) {
  // A's datagrams are lost until its first QUIC dial has failed; B's probes
  // keep coming, and the next one starts a dial that gets through.
  Lab lab;
  lab.aToB = false;
  lab.openOnFailedDial = true;
  Status st = lab.a_.p->connect(Clock::now() + 30s, lab.b_.id);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(lab.a_.dials, 2);
  EXPECT_EQ(lab.b_.dials, 0);
}

TEST(Puncher, CloseEndsAWaitingSession) {
  Lab lab;
  lab.bAnswers = false;
  std::thread closer([&] {
    eventually([&] { return lab.b_.p->sessions() == 1; });
    lab.a_.p->close();
  });
  Status st = lab.a_.p->connect(Clock::now() + 30s, lab.b_.id);
  closer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrClosed)) << st.error().message();
  EXPECT_EQ(lab.a_.p->sessions(), 0u);
}

TEST(Puncher, OffersThatStartNothing) {
  Lab lab;
  Puncher& b = *lab.b_.p;
  const std::string a = lab.a_.id;
  auto offer = [](const std::string& sid, size_t keyLen) {
    return strf(R"({"t":"offer","sid":"%s","key":"%s"})", sid.c_str(), base64UrlEncode(Bytes(keyLen, 7)).c_str());
  };
  b.onSignal(a, "not json");
  b.onSignal(a, offer("0123456789abcdeg", 24));  // not hex
  b.onSignal(a, offer("0123456789abcdef", 15));  // a short key
  EXPECT_EQ(b.sessions(), 0u);
  b.onSignal(a, offer("0123456789abcdef", 24));
  b.onSignal(a, offer("0123456789abcdef", 24));  // repeated
  b.onSignal(a, offer("1123456789abcdef", 24));  // a second one within 5 s
  EXPECT_EQ(b.sessions(), 1u);
  EXPECT_TRUE(b.offeredWithin(a, 1min));

  Lab relayOnly(true);
  relayOnly.b_.p->onSignal(relayOnly.a_.id, offer("0123456789abcdef", 24));
  EXPECT_EQ(relayOnly.b_.p->sessions(), 0u);
  Status st = relayOnly.b_.p->connect(Clock::now() + 30s, relayOnly.a_.id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no direct path");
}

}  // namespace
}  // namespace qlm
