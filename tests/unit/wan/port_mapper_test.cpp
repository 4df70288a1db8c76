// The port mapper against a fake router on loopback (a real UDP socket
// speaking PCP and NAT-PMP) and a fake UPnP client: mapping, renewal by
// the same method, a router restart, double NAT, and removal at close.
// The gateway is always injected: no test asks the machine's own router.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/mutex.h"
#include "core/wan/port_mapper.h"
#include "tests/unit/wan/fake_portmap_router.h"

namespace qlm {
namespace {

using testing::be16;
using testing::be32;
using testing::FakeRouter;

// Runs PortMapper against a FakeRouter on loopback that can answer, refuse or stay silent per
// protocol, and against a FakeUpnp that only records calls. options() points the mapper at them
// and supplies its wall clock. Most tests call refresh() to run one pass in the test's own thread,
// then compare status, mappings and the packets the router received; r.clear() between passes
// separates one pass's packets from the next. close() deletes what is held, so the packets or
// calls it causes are read after it returns.
IpAddr loopback() { return parseIP("127.0.0.1").value(); }

// A PCP MAP request is 60 bytes, a 24-byte header and a 36-byte MAP body, and starts with version
// 2.
bool isPcp(const std::vector<uint8_t>& q) { return q.size() >= 60 && q[0] == 2; }
// Opcode 1 maps UDP and 2 maps TCP. The NAT-PMP address request is only 2 bytes long, so it is not
// counted as a mapping.
bool isNatpmpMap(const std::vector<uint8_t>& q) { return q.size() == 12 && q[0] == 0 && (q[1] == 1 || q[1] == 2); }

// A UPnP IGD that records its calls; refuses every mapping when told.
struct FakeUpnp : UpnpClient {
  Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  // Set before the mapper gets the object, so the test writes it without the lock.
  bool refuse = false;
  Result<std::string> externalIP() override { return std::string("198.18.0.20"); }
  Status addPortMapping(MapProto proto, uint16_t extPort, uint16_t intPort, const IpAddr& client,
                        uint32_t lease) override {
    MutexLock lock(mu);
    calls.push_back(std::string("add ") + protoName(proto) + " " + std::to_string(extPort) + " " +
                    std::to_string(intPort) + " " + client.text() + " " + std::to_string(lease));
    if (refuse) return Error("upnp: AddPortMapping: refused (718)");
    return okStatus();
  }
  Status deletePortMapping(MapProto proto, uint16_t extPort) override {
    MutexLock lock(mu);
    calls.push_back(std::string("delete ") + protoName(proto) + " " + std::to_string(extPort));
    return okStatus();
  }
  std::vector<std::string> taken() {
    // The list is copied out under the lock, so the test can compare it while the mapper may still
    // be adding calls.
    MutexLock lock(mu);
    return calls;
  }
};

constexpr uint16_t kUdp = 47782;
constexpr uint16_t kTcp = 47781;

struct Clocked {
  std::atomic<int64_t> offset{0};  // seconds added to the wall clock
};

PortMapperOptions options(const FakeRouter& r, Clocked& clock, std::shared_ptr<FakeUpnp> upnp = nullptr,
                          bool withTcp = true) {
  PortMapperOptions o;
  o.udpPort = kUdp;
  // Left unset when withTcp is false; the mapper then asks for the UDP port alone, which makes one
  // mapping request per pass instead of two.
  if (withTcp) o.tcpPort = [] { return int(kTcp); };
  o.gateway = [] { return std::optional<IpAddr>(loopback()); };
  o.localIP = [](const IpAddr&) { return std::optional<IpAddr>(loopback()); };
  o.serverPort = r.port();
  o.discoverUpnp = [upnp](const IpAddr&) {
    std::vector<std::shared_ptr<UpnpClient>> v;
    if (upnp) v.push_back(upnp);
    return v;
  };
  // The clock is held by reference, so a Clocked must be declared before the mapper that uses it
  // and outlive it.
  o.now = [&clock] { return WallClock::now() + std::chrono::seconds(clock.offset.load()); };
  return o;
}

TEST(PortMapper, PcpMapsRenewsWithTheSameNonceAndRemovesAtClose) {
  FakeRouter r;
  Clocked clock;
  PortMapper m(options(r, clock));
  m.refresh();
  EXPECT_EQ(m.status().text(), "pcp");
  EXPECT_EQ(m.external(MapProto::udp), "198.18.0.10:47782");
  // The internal TCP port is 47781, but 443 is the external port asked for first. UDP asks for its
  // own number.
  EXPECT_EQ(m.external(MapProto::tcp), "198.18.0.10:443");
  // Half of a two-hour lease would be 3600 s; the delay between passes is capped at 1200 s.
  EXPECT_EQ(m.nextDelay(), std::chrono::seconds(1200));
  const auto first = r.requests();
  ASSERT_EQ(first.size(), 2u);
  for (const auto& q : first) EXPECT_TRUE(isPcp(q));
  // Taken before the renewal, so the nonces and ports compared below are those of the first pass.
  // A router accepts a PCP renewal or delete only with the nonce that made the mapping.
  const auto held = m.mappings();

  r.clear();
  m.refresh();
  const auto renew = r.requests();
  ASSERT_EQ(renew.size(), 2u);
  for (const auto& q : renew) {
    ASSERT_TRUE(isPcp(q));
    // Offsets in a PCP MAP request: the nonce is bytes 24 to 35, the protocol byte 36 (6 is TCP,
    // 17 is UDP) and the suggested external port bytes 42 and 43.
    const MapProto proto = q[36] == 6 ? MapProto::tcp : MapProto::udp;
    EXPECT_TRUE(std::equal(q.begin() + 24, q.begin() + 36, held.at(proto).nonce.begin())) << protoName(proto);
    EXPECT_EQ(be16(q, 42), held.at(proto).extPort) << "the renewal suggests the port held";
  }

  // Held past its expiry without renewal, a mapping is no longer offered.
  clock.offset = 7201;
  EXPECT_EQ(m.external(MapProto::udp), "");
  clock.offset = 0;

  r.clear();
  m.close();
  const auto gone = r.requests();
  ASSERT_EQ(gone.size(), 2u);
  for (const auto& q : gone) {
    ASSERT_TRUE(isPcp(q));
    EXPECT_EQ(be32(q, 4), 0u) << "lifetime 0 deletes";
    const MapProto proto = q[36] == 6 ? MapProto::tcp : MapProto::udp;
    EXPECT_TRUE(std::equal(q.begin() + 24, q.begin() + 36, held.at(proto).nonce.begin()));
  }
  EXPECT_TRUE(m.mappings().empty());
}

TEST(PortMapper, NatpmpRenewalDoesNotTryPcpAndCloseDeletes) {
  FakeRouter r;
  r.set({.pcp = FakeRouter::Mode::refuse});
  Clocked clock;
  PortMapper m(options(r, clock));
  m.refresh();
  EXPECT_EQ(m.status().text(), "nat-pmp");
  EXPECT_EQ(m.external(MapProto::tcp), "198.18.0.10:443");

  r.clear();
  m.refresh();
  int maps = 0;
  for (const auto& q : r.requests()) {
    EXPECT_FALSE(isPcp(q)) << "a NAT-PMP renewal asks NAT-PMP only";
    // Other NAT-PMP packets, such as the address request, may be part of a renewal, so only
    // mapping requests are counted: one for UDP and one for TCP.
    maps += isNatpmpMap(q);
  }
  EXPECT_EQ(maps, 2);

  r.clear();
  m.close();
  const auto gone = r.requests();
  ASSERT_EQ(gone.size(), 2u);
  for (const auto& q : gone) {
    ASSERT_TRUE(isNatpmpMap(q));
    EXPECT_EQ(be16(q, 6), 0) << "external port 0";
    EXPECT_EQ(be32(q, 8), 0u) << "lifetime 0";
  }
}

TEST(PortMapper, RouterRestartMapsAgainAtOnce) {
  struct Case {
    const char* name;
    FakeRouter::Mode pcp;
    // Recognises a mapping request of the case's own protocol, so that one body can serve both.
    bool (*isMap)(const std::vector<uint8_t>&);
  } cases[] = {
      {"pcp", FakeRouter::Mode::answer, isPcp},
      {"nat-pmp", FakeRouter::Mode::refuse, isNatpmpMap},
  };
  for (const auto& c : cases) {
    FakeRouter r;
    r.set({.pcp = c.pcp, .epoch = 100000});
    Clocked clock;
    PortMapper m(options(r, clock, nullptr, false));
    m.refresh();
    ASSERT_EQ(m.status().text(), c.name);

    auto mapsIn = [&] {
      int n = 0;
      for (const auto& q : r.requests()) n += c.isMap(q);
      return n;
    };
    r.clear();
    m.refresh();
    EXPECT_EQ(mapsIn(), 1) << c.name << ": a steady router is asked once per pass";

    r.set({.pcp = c.pcp, .epoch = 4});
    r.clear();
    m.refresh();
    // One request is the renewal whose answer carries epoch 4 after 100000, and the other is the
    // repeated pass. Only UDP is mapped here, so each pass sends one.
    EXPECT_EQ(mapsIn(), 2) << c.name << ": the epoch fell, so the pass ran again";
    m.close();
  }
}

TEST(PortMapper, Tcp443TakenFallsBackToTheInternalPort) {
  FakeRouter r;
  // NAT-PMP is refused as well, so the TCP mapping on 47781 can only come from a second PCP
  // request after 443 was turned down.
  r.set({.natpmp = FakeRouter::Mode::refuse, .refusePort = 443});
  Clocked clock;
  PortMapper m(options(r, clock));
  m.refresh();
  EXPECT_EQ(m.status().text(), "pcp");
  EXPECT_EQ(m.external(MapProto::tcp), "198.18.0.10:47781");
  m.close();
}

TEST(PortMapper, DoubleNat) {
  struct Case {
    const char* name;
    std::array<uint8_t, 4> routerSays;
    std::string stunSees;
    std::string status;
  } cases[] = {
      {"carrier-grade outside", {100, 64, 1, 2}, "", "double NAT (pcp gave 100.64.1.2)"},
      {"private outside", {192, 168, 0, 2}, "198.18.0.10", "double NAT (pcp gave 192.168.0.2)"},
      {"STUN sees another address",
       {198, 18, 0, 10},
       "198.18.0.99",
       "double NAT (router says 198.18.0.10, STUN sees 198.18.0.99)"},
  };
  for (const auto& c : cases) {
    FakeRouter r;
    r.set({.natpmp = FakeRouter::Mode::refuse, .extIP = c.routerSays});
    Clocked clock;
    auto o = options(r, clock);
    // The text is copied into the callback, so the callback does not depend on the case table. An
    // empty text stands for STUN knowing no address.
    o.stunPublic4 = [s = c.stunSees](Clock::time_point) { return s; };
    PortMapper m(std::move(o));
    m.refresh();
    EXPECT_EQ(m.status().text(), c.status) << c.name;
    EXPECT_TRUE(m.mappings().empty()) << c.name;
    EXPECT_EQ(m.external(MapProto::udp), "") << c.name << ": no candidate that cannot work";
    m.close();  // joins a removal under way
    int deletes = 0;
    for (const auto& q : r.requests()) deletes += isPcp(q) && be32(q, 4) == 0;
    EXPECT_GE(deletes, 1) << c.name << ": the useless mapping is removed from the router";
  }
}

TEST(PortMapper, UpnpWithoutUnlimitedLease) {
  FakeRouter r;
  r.set({.pcp = FakeRouter::Mode::refuse, .natpmp = FakeRouter::Mode::refuse});
  Clocked clock;

  // Shared with the mapper through discoverUpnp, so the recorded calls can still be read after
  // close().
  auto upnp = std::make_shared<FakeUpnp>();
  PortMapper m(options(r, clock, upnp, false));
  m.refresh();
  EXPECT_EQ(m.status().text(), "upnp");
  EXPECT_EQ(m.external(MapProto::udp), "198.18.0.20:47782");
  m.refresh();  // the renewal goes to the same client
  m.close();
  EXPECT_EQ(upnp->taken(), (std::vector<std::string>{"add udp 47782 47782 127.0.0.1 7200",
                                                     "add udp 47782 47782 127.0.0.1 7200", "delete udp 47782"}));

  auto refusing = std::make_shared<FakeUpnp>();
  refusing->refuse = true;
  // The router still refuses both PCP and NAT-PMP, so this mapper also ends up at UPnP, where the
  // single refused call must be the last.
  PortMapper n(options(r, clock, refusing, false));
  n.refresh();
  EXPECT_EQ(n.status().text(), "no port mapping on this router");
  EXPECT_EQ(refusing->taken(), (std::vector<std::string>{"add udp 47782 47782 127.0.0.1 7200"}))
      << "a refused lease is not asked again without end";
  n.close();
}

TEST(PortMapper, NoGatewayOrNoAnswer) {
  Clocked clock;
  {
    FakeRouter r;
    auto o = options(r, clock);
    o.gateway = [] { return std::optional<IpAddr>(); };
    PortMapper m(std::move(o));
    m.refresh();
    EXPECT_EQ(m.status().text(), "no gateway");
    // With nothing held there is no expiry to work from, and the next pass comes after a fixed 300
    // s.
    EXPECT_EQ(m.nextDelay(), std::chrono::seconds(300));
    EXPECT_TRUE(r.requests().empty());
  }
  {
    // A router that never answers costs at most 1.75 s per protocol.
    FakeRouter r;
    r.set({.pcp = FakeRouter::Mode::silent, .natpmp = FakeRouter::Mode::silent});
    PortMapper m(options(r, clock));
    m.refresh();
    EXPECT_EQ(m.status().text(), "no port mapping on this router");
    const auto asked = r.requests();
    int pcp = 0, natpmp = 0;
    // Whatever is not a PCP mapping request is counted as NAT-PMP, the 2-byte address request
    // included.
    for (const auto& q : asked) (isPcp(q) ? pcp : natpmp)++;
    EXPECT_EQ(pcp, 3) << "one silent try of three sends, not one per port";
    EXPECT_EQ(natpmp, 3);
  }
}

TEST(PortMapper, CloseStopsThePassUnderWay) {
  FakeRouter r;
  r.set({.pcp = FakeRouter::Mode::silent, .natpmp = FakeRouter::Mode::silent});
  Clocked clock;
  PortMapper m(options(r, clock));
  // start() runs the pass in the background, unlike refresh(), so close() can be called in the
  // middle of it. The loop below waits for the first packet to be sure that the pass has begun.
  ASSERT_TRUE(m.start());
  while (r.requests().empty()) std::this_thread::sleep_for(5ms);
  m.close();
  // A silent router would get three sends for PCP alone. Two are allowed because a retry may slip
  // out between the loop's last look and the close.
  EXPECT_LE(r.requests().size(), 2u) << "the silent router's retries stopped with the close";
  EXPECT_EQ(m.status().text(), "");
}

}  // namespace
}  // namespace qlm
