// The UDP subsystem with its port mapper, against a fake router on a
// loopback port (the gateway injected): the mapped addresses become the
// "map" and "tcpmap" punching candidates and the status is what the
// snapshot shows; behind a double NAT no mapped candidate is offered; the
// subsystem's close removes the mappings from the router.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/wan/udp_net.h"
#include "tests/support/test_identity.h"
#include "tests/unit/wan/fake_portmap_router.h"

namespace qlm {
namespace {

using testing::be32;
using testing::FakeRouter;

constexpr int kTcp = 47781;

// Options for a subsystem that sends nothing beyond loopback: no STUN
// server, and the NAT64 name lookup answered here.
UdpNetOptions offline() {
  UdpNetOptions o;
  auto creds = TlsCredentials::make(testing::seededIdentity(1));
  EXPECT_TRUE(creds);
  o.tls = [c = creds.value()](const std::string& expected) -> Result<TLSConfig> {
    return TLSConfig{c, expected, [](const std::string&, const Ed25519Pub&) { return false; }};
  };
  o.lookup = [](const std::string&, int) -> Result<std::vector<IpAddr>> { return Error("no such host"); };
  return o;
}

std::unique_ptr<UdpNet> startWith(const FakeRouter& r) {
  UdpNetOptions o = offline();
  o.tcpPort = [] { return kTcp; };
  o.portMap = true;
  o.portMapper.gateway = [] { return parseIP("127.0.0.1"); };
  o.portMapper.localIP = [](const IpAddr&) { return parseIP("127.0.0.1"); };
  o.portMapper.serverPort = r.port();
  o.portMapper.discoverUpnp = [](const IpAddr&) { return std::vector<std::shared_ptr<UpnpClient>>{}; };
  auto u = UdpNet::start(std::move(o));
  EXPECT_TRUE(u) << (u ? "" : u.error().message());
  return u ? std::move(u.value()) : nullptr;
}

// The status once the first pass has set one (the pass runs at start).
PortMapStatus settled(UdpNet& u) {
  for (int i = 0; i < 500; ++i) {
    auto s = u.portMap();
    if (s && s->state != PortMapState::notTried) return *s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::vector<Cand> mappedCands(UdpNet& u) {
  auto g = u.gather(Clock::now() + std::chrono::seconds(1));
  std::vector<Cand> out;
  std::copy_if(g.cands.begin(), g.cands.end(), std::back_inserter(out),
               [](const Cand& c) { return c.type == "map" || c.type == "tcpmap"; });
  return out;
}

TEST(UdpNetPortMap, MappedAddressesAreCandidatesAndCloseRemovesThem) {
  FakeRouter r;
  r.set({.natpmp = FakeRouter::Mode::refuse});
  auto u = startWith(r);
  ASSERT_TRUE(u);
  EXPECT_EQ(settled(*u).text(), "pcp");
  const std::string udp = "198.18.0.10:" + std::to_string(u->port());
  EXPECT_EQ(mappedCands(*u), (std::vector<Cand>{{udp, "map"}, {"198.18.0.10:443", "tcpmap"}}));

  r.clear();
  u->close();
  int deletes = 0;
  for (const auto& q : r.requests()) deletes += q.size() >= 60 && q[0] == 2 && be32(q, 4) == 0;
  EXPECT_EQ(deletes, 2) << "both mappings removed at close";
}

TEST(UdpNetPortMap, DoubleNatOffersNoMappedCandidate) {
  FakeRouter r;
  r.set({.natpmp = FakeRouter::Mode::refuse, .extIP = {10, 0, 0, 7}});
  auto u = startWith(r);
  ASSERT_TRUE(u);
  EXPECT_EQ(settled(*u).text(), "double NAT (pcp gave 10.0.0.7)");
  EXPECT_TRUE(mappedCands(*u).empty());
  u->close();
}

TEST(UdpNetPortMap, NoMapperUnlessAsked) {
  FakeRouter r;
  UdpNetOptions o = offline();
  o.portMapper.gateway = [] { return parseIP("127.0.0.1"); };
  o.portMapper.serverPort = r.port();
  auto u = UdpNet::start(std::move(o));
  ASSERT_TRUE(u);
  EXPECT_FALSE((*u)->portMap().has_value());
  (*u)->close();
  EXPECT_TRUE(r.requests().empty());
}

}  // namespace
}  // namespace qlm
