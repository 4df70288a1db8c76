// The UDP subsystem as the engine runs it, on loopback: the NAT class is
// known at start while the NAT64 lookup still waits on its name server;
// and, with the test playing the peer through the signal hook, the hard
// side of the birthday
// method (fake STUN servers make this side "hard"), whose claimed socket
// takes the peer's QUIC connection; and closing while a punching session's
// QUIC dial is in its handshake, which ends that dial at once instead of
// at the dial's 8 s limit.
#include "core/wan/udp_net.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "core/wan/probe.h"
#include "core/wan/punch_signal.h"
#include "core/wan/quic_link.h"
#include "tests/support/test_identity.h"
#include "tests/unit/wan/fake_stun.h"
#include "tests/unit/wan/test_tls.h"

namespace qlm {
namespace {

// The signals the subsystem sends, by type.
class Signals {
 public:
  void put(const std::string& data) {
    auto m = decodeSigMsg(data);
    if (!m) return;
    MutexLock lock(mu_);
    got_.push_back(std::move(*m));
    cv_.notifyAll();
  }
  std::optional<SigMsg> wait(std::string_view type, Duration within = 10s) {
    MutexLock lock(mu_);
    const auto until = Clock::now() + within;
    for (;;) {
      for (const SigMsg& m : got_) {
        if (m.t == type) return m;
      }
      if (!cv_.waitUntil(lock, until)) return std::nullopt;
    }
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<SigMsg> got_ GUARDED_BY(mu_);
};

// The links the subsystem hands over.
class Inbox {
 public:
  void put(std::shared_ptr<Link> l) {
    MutexLock lock(mu_);
    links_.push_back(std::move(l));
    cv_.notifyAll();
  }
  std::shared_ptr<Link> wait(Duration d) {
    MutexLock lock(mu_);
    const auto until = Clock::now() + d;
    while (links_.empty() && cv_.waitUntil(lock, until)) {
    }
    return links_.empty() ? nullptr : links_.front();
  }
  size_t count() {
    MutexLock lock(mu_);
    return links_.size();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<std::shared_ptr<Link>> links_ GUARDED_BY(mu_);
};

// Runs a session with `peer` as initiator on a thread of its own; a test
// that ends early closes the subsystem, so the session ends and is joined.
class Initiator {
 public:
  Initiator(UdpNet& net, const std::string& peer, Status& result) : net_(net) {
    thread_ = std::thread([&net, peer, &result] { result = net.punch(Clock::now() + 60s, peer); });
  }
  ~Initiator() {
    if (!thread_.joinable()) return;
    net_.close();
    thread_.join();
  }
  void join() { thread_.join(); }

 private:
  UdpNet& net_;
  std::thread thread_;
};

// Waits up to 10 s for a datagram on `sock` that `want` accepts; its
// source.
template <class F>
std::optional<Endpoint> receive(const UdpSocket& sock, F want) {
  std::array<uint8_t, 2048> buf;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    pollfd pfd{sock.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) != 1) continue;
    auto got = sock.recvFrom(buf);
    if (got && want(std::span<const uint8_t>(buf.data(), got->first))) return got->second;
  }
  return std::nullopt;
}

TEST(UdpNet, TheNatClassIsReadyAtStartWhileTheNat64LookupStillWaits) {
  IdentityRef self = testing::seededIdentity(1);
  const TrustFunc account = testing::trustOnly({self});
  const Endpoint pub = testing::ep("203.0.113.5:40000");
  testing::FakeStunServer s1("127.0.0.2", {pub});
  testing::FakeStunServer s2("127.0.0.3", {pub});
  // A name server that answers nothing until the test lets it: the lookup
  // runs into its 5 s limit on a network without DNS64.
  StopSignal answer;
  std::atomic<int> lookups{0};
  Wakeup facts;
  UdpNetOptions o;
  o.stunServers = {s1.addr(), s2.addr()};
  o.tls = [&](const std::string& expected) -> Result<TLSConfig> { return testing::tlsFor(self, account, expected); };
  o.lookup = [&](const std::string& host, int) -> Result<std::vector<IpAddr>> {
    EXPECT_EQ(host, kNat64Name);
    ++lookups;
    answer.wait(10s);
    return Error("no names here");
  };
  o.onFacts = [&] { facts.send(); };
  const Clock::time_point started = Clock::now();
  auto net = UdpNet::start(std::move(o));
  ASSERT_TRUE(net) << net.error().message();

  // The class comes before the NAT64 lookup could have given up.
  ASSERT_TRUE(facts.wait(10s)) << "no facts";
  EXPECT_LT(Clock::now(), started + kNat64LookupTime) << "the class waited for the NAT64 lookup";
  EXPECT_EQ(net.value()->nat().kind, NatClass::easy);
  EXPECT_EQ(net.value()->nat().public4, "203.0.113.5");
  EXPECT_EQ(lookups.load(), 1) << "the lookup was under way all along";
  EXPECT_FALSE(answer.fired());
  EXPECT_FALSE(net.value()->nat64());
  // A session's candidates now come from the held class: no new query.
  const int asked = s1.requests() + s2.requests();
  Gathered g = net.value()->gather(Clock::now() + 10s);
  EXPECT_EQ(g.nat.kind, NatClass::easy);
  EXPECT_EQ(s1.requests() + s2.requests(), asked);
  answer.fire();
  net.value()->close();
}

TEST(UdpNet, TheHardSidesClaimedSocketTakesThePeersQuic) {
  IdentityRef self = testing::seededIdentity(1), peer = testing::seededIdentity(2), other = testing::seededIdentity(3);
  const TrustFunc account = testing::trustOnly({self, peer, other});
  // Two servers that see two public ports: a hard NAT.
  testing::FakeStunServer s1("127.0.0.2", {testing::ep("203.0.113.5:1000")});
  testing::FakeStunServer s2("127.0.0.3", {testing::ep("203.0.113.5:2000")});
  Signals signals;
  Inbox links;
  UdpNetOptions o;
  o.stunServers = {s1.addr(), s2.addr()};
  o.tls = [&](const std::string& expected) -> Result<TLSConfig> { return testing::tlsFor(self, account, expected); };
  o.lookup = [](const std::string&, int) -> Result<std::vector<IpAddr>> { return Error("no names here"); };
  o.self = self->id();
  o.sendSignal = [&](const std::string&, const std::string& data) {
    signals.put(data);
    return okStatus();
  };
  o.onLink = [&](std::shared_ptr<Link> l) { links.put(std::move(l)); };
  o.linked = [&](const std::string&) { return links.count() > 0; };
  auto net = UdpNet::start(std::move(o));
  ASSERT_TRUE(net) << net.error().message();

  // The easy side's one socket, its public address as its NAT shows it.
  auto easy = UdpSocket::listen(0);
  ASSERT_TRUE(easy);
  NatInfo easyNat;
  easyNat.kind = NatClass::easy;
  easyNat.public4 = "127.0.0.1";
  easyNat.ports = {easy->port(), easy->port()};
  Status punched;
  Initiator initiator(*net.value(), peer->id(), punched);
  auto offer = signals.wait(kSigOffer);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(offer->nat);
  EXPECT_EQ(offer->nat->kind, NatClass::hard);
  const SessionID sid = parseSID(offer->sid).value();
  const Bytes key = offerKey(*offer).value();
  net.value()->onSignal(peer->id(), encodeSigMsg(SigMsg{std::string(kSigAnswer), offer->sid, "", {}, easyNat}));

  // After 9 s without a link: the birthday sockets, and probes from them.
  ASSERT_TRUE(signals.wait(kSigBday, 20s));
  auto hardSock = receive(*easy, [&](std::span<const uint8_t> d) {
    auto p = parseProbe(d);
    return p && p->kind == kProbeRequest && p->sid == sid && p->from == self->id();
  });
  ASSERT_TRUE(hardSock) << "no probe from a birthday socket";
  ASSERT_NE(hardSock->port, net.value()->port());

  // One of the easy side's probes hits that socket's mapping: answered from
  // there, and the socket is claimed. (Sent from a socket of its own, whose
  // buffer the birthday rounds do not fill.)
  auto spray = UdpSocket::listen(0);
  ASSERT_TRUE(spray);
  ASSERT_TRUE(spray->sendTo(makeProbe(kProbeRequest, peer->id(), key, sid), *hardSock));
  auto answer = receive(*spray, [&](std::span<const uint8_t> d) {
    auto p = parseProbe(d);
    return p && p->kind == kProbeReply && p->sid == sid;
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->port, hardSock->port);

  // Only the session's peer gets in over QUIC there.
  auto dialFrom = [&](IdentityRef id) {
    UdpLoop::Options lo;
    lo.tls = testing::tlsFor(id, account);
    auto loop = UdpLoop::start(UdpSocket::listen(0).value(), std::move(lo)).value();
    return loop;
  };
  auto otherLoop = dialFrom(other);
  auto refused = dialQUIC(*otherLoop, *hardSock, self->id(), testing::tlsFor(other, account), kNoDeadline);
  ASSERT_FALSE(refused);
  auto peerLoop = dialFrom(peer);
  auto l = dialQUIC(*peerLoop, *hardSock, self->id(), testing::tlsFor(peer, account), kNoDeadline);
  ASSERT_TRUE(l) << l.error().message();
  auto in = links.wait(5s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->peer(), peer->id());
  EXPECT_EQ(in->id(), l.value()->id());
  initiator.join();
  EXPECT_TRUE(punched) << punched.error().message();

  net.value()->close();
  EXPECT_TRUE(in->done().fired()) << "closing ends the claimed socket's link";
}

TEST(UdpNet, CloseEndsAPunchingDialAtOnce) {
  IdentityRef self = testing::seededIdentity(1), peer = testing::seededIdentity(2);
  const TrustFunc account = testing::trustOnly({self, peer});
  Signals signals;
  UdpNetOptions o;
  o.tls = [&](const std::string& expected) -> Result<TLSConfig> { return testing::tlsFor(self, account, expected); };
  o.lookup = [](const std::string&, int) -> Result<std::vector<IpAddr>> { return Error("no names here"); };
  o.self = self->id();
  o.sendSignal = [&](const std::string&, const std::string& data) {
    signals.put(data);
    return okStatus();
  };
  o.linked = [](const std::string&) { return false; };
  auto net = UdpNet::start(std::move(o));
  ASSERT_TRUE(net) << net.error().message();

  // A peer address that never answers QUIC.
  auto silent = UdpSocket::listen(0);
  ASSERT_TRUE(silent);
  Status punched;
  Initiator initiator(*net.value(), peer->id(), punched);

  auto offer = signals.wait(kSigOffer);
  ASSERT_TRUE(offer);
  const SessionID sid = parseSID(offer->sid).value();
  const Bytes key = offerKey(*offer).value();
  net.value()->onSignal(peer->id(), encodeSigMsg(SigMsg{std::string(kSigAnswer), offer->sid, "", {}, std::nullopt}));
  ASSERT_TRUE(signals.wait(kSigGo));

  // The peer's probe from the silent address: the initiator dials it.
  const Endpoint here = parseEndpoint("127.0.0.1:" + std::to_string(net.value()->port())).value();
  ASSERT_TRUE(silent->sendTo(makeProbe(kProbeReply, peer->id(), key, sid), here));
  bool initial = false;
  std::array<uint8_t, 2048> buf;
  for (auto until = Clock::now() + 10s; !initial && Clock::now() < until;) {
    pollfd pfd{silent->fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) != 1) continue;
    auto got = silent->recvFrom(buf);
    initial = got && got->first > 0 && (buf[0] & 0x80);  // a long header: the client's Initial
  }
  ASSERT_TRUE(initial) << "no QUIC dial to the probe's source";

  const auto t0 = Clock::now();
  net.value()->close();
  const Duration took = Clock::now() - t0;
  initiator.join();
  ASSERT_FALSE(punched);
  EXPECT_TRUE(punched.error().is(kErrClosed)) << punched.error().message();
  // The dial would otherwise hold the close until its 8 s limit; half of
  // that leaves any slow machine room.
  EXPECT_LT(took, kQuicDialLimit / 2);
}

}  // namespace
}  // namespace qlm
