// The port mapper against a fake router on loopback (a real UDP socket
// speaking PCP and NAT-PMP) and a fake UPnP client: mapping, renewal by
// the same method, a router restart, double NAT, and removal at close.
// The gateway is always injected: no test asks the machine's own router.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/fd.h"
#include "core/base/mutex.h"
#include "core/wan/port_mapper.h"

namespace qlm {
namespace {

IpAddr loopback() { return parseIP("127.0.0.1").value(); }

uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A router answering PCP MAP and NAT-PMP on a loopback port. It grants the
// suggested port unless told to refuse one, reports `extIP`, and records
// every request.
class FakeRouter {
 public:
  enum class Mode { answer, refuse, silent };
  struct Config {
    Mode pcp = Mode::answer;
    Mode natpmp = Mode::answer;
    std::array<uint8_t, 4> extIP = {198, 18, 0, 10};
    uint32_t epoch = 100000;
    uint16_t refusePort = 0;  // PCP answers this suggested port with result 8
  };

  FakeRouter() {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRouter() {
    stop_ = true;
    thread_.join();
  }

  uint16_t port() const { return port_; }
  void set(Config c) {
    MutexLock lock(mu_);
    cfg_ = c;
  }
  std::vector<std::vector<uint8_t>> requests() {
    MutexLock lock(mu_);
    return got_;
  }
  void clear() {
    MutexLock lock(mu_);
    got_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::vector<uint8_t> buf(1500);
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      buf.resize(static_cast<size_t>(n));
      Config c;
      {
        MutexLock lock(mu_);
        got_.push_back(buf);
        c = cfg_;
      }
      auto reply = answer(buf, c);
      if (!reply.empty()) {
        ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  static std::vector<uint8_t> answer(const std::vector<uint8_t>& q, const Config& c) {
    if (q.size() >= 60 && q[0] == 2) {
      if (c.pcp == Mode::silent) return {};
      if (c.pcp == Mode::refuse) return {0, 0x81, 0, 1, 0, 0, 0, 0};  // NAT-PMP's "unsupported version"
      std::vector<uint8_t> r(60, 0);
      r[0] = 2;
      r[1] = 0x81;
      const uint16_t suggested = be16(q, 42);
      const bool refused = c.refusePort != 0 && suggested == c.refusePort;
      r[3] = refused ? 8 : 0;
      put32(r, 4, be32(q, 4));
      put32(r, 8, c.epoch);
      std::copy(q.begin() + 24, q.begin() + 44, r.begin() + 24);  // nonce, protocol, internal port
      put16(r, 42, suggested != 0 ? suggested : be16(q, 40));
      r[54] = r[55] = 0xff;
      std::copy(c.extIP.begin(), c.extIP.end(), r.begin() + 56);
      return r;
    }
    if (q.size() >= 2 && q[0] == 0) {
      if (c.natpmp == Mode::silent) return {};
      if (c.natpmp == Mode::refuse) return {0, static_cast<uint8_t>(128 + q[1]), 0, 5};
      if (q[1] == 0) {
        std::vector<uint8_t> r(12, 0);
        r[1] = 128;
        put32(r, 4, c.epoch);
        std::copy(c.extIP.begin(), c.extIP.end(), r.begin() + 8);
        return r;
      }
      if (q.size() < 12) return {};
      std::vector<uint8_t> r(16, 0);
      r[1] = static_cast<uint8_t>(128 + q[1]);
      put32(r, 4, c.epoch);
      put16(r, 8, be16(q, 4));
      put16(r, 10, be16(q, 6) != 0 ? be16(q, 6) : be16(q, 4));
      put32(r, 12, be32(q, 8));
      return r;
    }
    return {};
  }

  UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> got_ GUARDED_BY(mu_);
};

bool isPcp(const std::vector<uint8_t>& q) { return q.size() >= 60 && q[0] == 2; }
bool isNatpmpMap(const std::vector<uint8_t>& q) { return q.size() == 12 && q[0] == 0 && (q[1] == 1 || q[1] == 2); }

// A UPnP IGD that records its calls; refuses every mapping when told.
struct FakeUpnp : UpnpClient {
  Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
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
  if (withTcp) o.tcpPort = [] { return int(kTcp); };
  o.gateway = [] { return std::optional<IpAddr>(loopback()); };
  o.localIP = [](const IpAddr&) { return std::optional<IpAddr>(loopback()); };
  o.serverPort = r.port();
  o.discoverUpnp = [upnp](const IpAddr&) {
    std::vector<std::shared_ptr<UpnpClient>> v;
    if (upnp) v.push_back(upnp);
    return v;
  };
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
  EXPECT_EQ(m.external(MapProto::tcp), "198.18.0.10:443");
  EXPECT_EQ(m.nextDelay(), std::chrono::seconds(1200));
  const auto first = r.requests();
  ASSERT_EQ(first.size(), 2u);
  for (const auto& q : first) EXPECT_TRUE(isPcp(q));
  const auto held = m.mappings();

  r.clear();
  m.refresh();
  const auto renew = r.requests();
  ASSERT_EQ(renew.size(), 2u);
  for (const auto& q : renew) {
    ASSERT_TRUE(isPcp(q));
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
    EXPECT_EQ(mapsIn(), 2) << c.name << ": the epoch fell, so the pass ran again";
    m.close();
  }
}

TEST(PortMapper, Tcp443TakenFallsBackToTheInternalPort) {
  FakeRouter r;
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
  ASSERT_TRUE(m.start());
  while (r.requests().empty()) std::this_thread::sleep_for(5ms);
  m.close();
  EXPECT_LE(r.requests().size(), 2u) << "the silent router's retries stopped with the close";
  EXPECT_EQ(m.status().text(), "");
}

}  // namespace
}  // namespace qlm
