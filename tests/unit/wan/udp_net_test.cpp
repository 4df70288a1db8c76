// The UDP subsystem as the engine runs it, on loopback, with the test
// playing the peer through the signal hook: closing it while a punching
// session's QUIC dial is in its handshake ends that dial at once, instead
// of at the dial's 8 s limit.
#include "core/wan/udp_net.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "core/wan/probe.h"
#include "core/wan/punch_signal.h"
#include "tests/support/test_identity.h"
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
  std::optional<SigMsg> wait(std::string_view type) {
    MutexLock lock(mu_);
    const auto until = Clock::now() + 10s;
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
  std::thread initiator([&] { punched = net.value()->punch(Clock::now() + 60s, peer->id()); });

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
