// The port mapper's pure parts: PCP and NAT-PMP requests and replies, the
// epoch rule, the route table, usable external addresses, the pass
// schedule and the UPnP URL host check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wan/portmap_gateway.h"
#include "core/wan/portmap_rules.h"
#include "core/wan/portmap_upnp.h"
#include "core/wan/portmap_wire.h"

namespace qlm {
namespace {

// Feeds hand-written bytes, route tables, addresses, times and URLs to the port mapper's parsers
// and rules, with no socket and no real clock. The PCP tests build on nonceOf() and pcpReply(): a
// valid reply is made first and each bad case changes one thing in it, so a rejection points to
// that change. Requests are compared byte for byte, and replies by the fields or the error text
// they give. EpochWatch is the one object here that carries state from call to call, so its steps
// have to run in order.
IpAddr ip(const char* s) { return parseIP(s).value(); }

// The bytes count up from `first`, so nonceOf(1) is 1 to 12 and nonceOf(7) is 7 to 18. Distinct
// bytes make a shifted or reversed copy show up in the layout test.
PcpNonce nonceOf(uint8_t first) {
  PcpNonce n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(first + i);
  return n;
}

// A MAP reply as a router writes it, echoing `nonce`.
std::vector<uint8_t> pcpReply(const PcpNonce& nonce, uint8_t result = 0) {
  // 24 bytes of header and 36 of MAP body; the bytes not set below stay zero.
  std::vector<uint8_t> r(60, 0);
  r[0] = 2;
  // The high bit marks a response and the low bits repeat opcode 1, MAP.
  r[1] = 0x81;
  r[3] = result;
  r[4] = 0, r[5] = 0, r[6] = 0x1c, r[7] = 0x20;    // 7200
  r[8] = 0, r[9] = 0, r[10] = 0x01, r[11] = 0x00;  // epoch 256
  for (size_t i = 0; i < nonce.size(); ++i) r[24 + i] = nonce[i];
  r[36] = 17;
  r[40] = 0xba, r[41] = 0xa6;  // 47782
  r[42] = 0x9c, r[43] = 0x40;  // 40000
  r[54] = 0xff, r[55] = 0xff;
  r[56] = 198, r[57] = 18, r[58] = 0, r[59] = 10;
  return r;
}

TEST(PcpWire, RequestLayout) {
  const auto n = nonceOf(1);
  const auto b = pcpMapRequest(7200, ip("192.168.1.20"), n, MapProto::tcp, 47781, 443);
  // Numbers go out high byte first: 7200 is 0x1c20, 47781 is 0xbaa5 and 443 is 0x01bb. The IPv4
  // client address is written in its 16-byte mapped form.
  const std::vector<uint8_t> want = {
      2, 1, 0, 0, 0,    0,    0x1c, 0x20,                                      // version, MAP, lifetime
      0, 0, 0, 0, 0,    0,    0,    0,    0, 0,  0xff, 0xff, 192, 168, 1, 20,  // client address
      1, 2, 3, 4, 5,    6,    7,    8,    9, 10, 11,   12,                     // nonce
      6, 0, 0, 0, 0xba, 0xa5, 0x01, 0xbb,                                      // TCP, ports
      0, 0, 0, 0, 0,    0,    0,    0,    0, 0,  0xff, 0xff, 0,   0,   0, 0};  // ::ffff:0.0.0.0
  EXPECT_EQ(b, want);
  // A delete asks for lifetime 0 and UDP is protocol 17.
  const auto d = pcpMapRequest(0, ip("10.0.0.2"), n, MapProto::udp, 1, 1);
  // The OR of the four lifetime bytes is zero only if each of them is zero.
  EXPECT_EQ(d[4] | d[5] | d[6] | d[7], 0);
  EXPECT_EQ(d[36], 17);
}

TEST(PcpWire, Replies) {
  const auto n = nonceOf(1);
  auto shortReply = pcpReply(n);
  shortReply.resize(59);
  auto request = pcpReply(n);
  // Opcode 1 without the response bit, as in a request; such a packet must not pass for an answer.
  request[1] = 0x01;
  auto v1 = pcpReply(n);
  v1[0] = 1;
  auto natpmpAnswer = std::vector<uint8_t>{0, 0x81, 0, 1, 0, 0, 0, 0};  // "unsupported version"
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    std::string err;
  } cases[] = {
      {"59 bytes", shortReply, "pcp: not supported"}, {"a request's opcode", request, "pcp: not supported"},
      {"version 1", v1, "pcp: not supported"},        {"a NAT-PMP router's answer", natpmpAnswer, "pcp: not supported"},
      {"result 2", pcpReply(n, 2), "pcp: result 2"},  {"another nonce", pcpReply(nonceOf(7)), "pcp: nonce mismatch"},
  };
  for (const auto& c : cases) {
    // `n` is the nonce of the request, so the reply built from nonceOf(7) is well formed and fails
    // on the nonce alone.
    auto r = parsePcpMap(c.reply, n);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
  auto ok = parsePcpMap(pcpReply(n), n);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->lifetime, 7200u);
  EXPECT_EQ(ok->epoch, 256u);
  EXPECT_EQ(ok->extPort, 40000);
  EXPECT_EQ(ok->extIP, ip("198.18.0.10"));
  // A longer reply (options after the MAP body) is read the same.
  auto longer = pcpReply(n);
  // 20 zero bytes after the 60 that are needed: 60 is a minimum length, not an exact one.
  longer.resize(80, 0);
  EXPECT_TRUE(parsePcpMap(longer, n));
}

TEST(NatpmpWire, RequestsAndReplies) {
  EXPECT_EQ(natpmpAddrRequest(), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(natpmpMapRequest(MapProto::udp, 47782, 47782, 7200),
            (std::vector<uint8_t>{0, 1, 0, 0, 0xba, 0xa6, 0xba, 0xa6, 0, 0, 0x1c, 0x20}));
  EXPECT_EQ(natpmpMapRequest(MapProto::tcp, 47781, 0, 0),
            (std::vector<uint8_t>{0, 2, 0, 0, 0xba, 0xa5, 0, 0, 0, 0, 0, 0}));

  // 128 is the response bit plus opcode 0, the address request. The epoch 0x3039 is 12345.
  const std::vector<uint8_t> addr = {0, 128, 0, 0, 0, 0, 0x30, 0x39, 198, 18, 0, 10};
  auto a = parseNatpmpAddr(addr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ip, ip("198.18.0.10"));
  EXPECT_EQ(a->epoch, 12345u);
  struct AddrCase {
    const char* name;
    std::vector<uint8_t> reply;
  } badAddr[] = {
      {"11 bytes", {0, 128, 0, 0, 0, 0, 0, 0, 1, 2, 3}},
      {"version 2", {2, 128, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"opcode 129", {0, 129, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"result 3", {0, 128, 0, 3, 0, 0, 0, 0, 1, 2, 3, 4}},
  };
  for (const auto& c : badAddr) {
    auto r = parseNatpmpAddr(c.reply);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "nat-pmp: not supported") << c.name;
  }

  // 130 is the response bit plus opcode 2, TCP. Then come the epoch 9, the internal port 0xbaa5
  // (47781), the external port 0x01bb (443) and the lifetime 0x0e10 (3600).
  const std::vector<uint8_t> map = {0, 130, 0, 0, 0, 0, 0, 9, 0xba, 0xa5, 0x01, 0xbb, 0, 0, 0x0e, 0x10};
  auto m = parseNatpmpMap(map, MapProto::tcp);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->extPort, 443);
  EXPECT_EQ(m->lifetime, 3600u);
  EXPECT_EQ(m->epoch, 9u);
  struct MapCase {
    const char* name;
    std::vector<uint8_t> reply;
    MapProto proto;
    std::string err;
  } badMap[] = {
      {"15 bytes", {0, 130, 0, 0, 0, 0, 0, 9, 0xba, 0xa5, 0x01, 0xbb, 0, 0, 0x0e}, MapProto::tcp, "nat-pmp: bad reply"},
      {"the UDP answer to a TCP request", map, MapProto::udp, "nat-pmp: bad reply"},
      {"result 4", {0, 130, 0, 4, 0, 0, 0, 9, 0xba, 0xa5, 0, 0, 0, 0, 0, 0}, MapProto::tcp, "nat-pmp: result 4"},
  };
  // The second case reuses the valid TCP reply but asks for UDP, whose answer would carry opcode
  // 129. A refusal keeps its result code in the error text, unlike a malformed reply.
  for (const auto& c : badMap) {
    auto r = parseNatpmpMap(c.reply, c.proto);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
}

TEST(EpochWatch, RestartWhenTheEpochFallsBehind) {
  struct Step {
    uint32_t epoch;
    int64_t at;
    bool restarted;
  };
  // Between two answers the router's epoch should advance about as far as the local clock, with
  // 1/8 of slack. Over 600 s that means at least 525, so 1000 to 1525 passes while 1000 to 1000
  // counts as a restart even though the epoch did not go down.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first answer", {{5, 100, false}}},
      {"steady clock", {{1000, 100, false}, {1600, 700, false}}},
      {"router clock 1/8 slower is tolerated", {{1000, 100, false}, {1000 + 525, 700, false}}},
      {"went backwards", {{1000, 100, false}, {10, 700, true}}},
      {"stood still for ten minutes", {{1000, 100, false}, {1000, 700, true}}},
      {"restart, then steady again", {{1000, 0, false}, {3, 100, true}, {103, 200, false}}},
  };
  for (const auto& c : cases) {
    // A fresh watch for each case, since it remembers the last answer. After a restart the new
    // answer becomes the base: in the last case 3 at 100 s is followed by 103 at 200 s, which is
    // steady again.
    EpochWatch w;
    for (const auto& s : c.steps) EXPECT_EQ(w.restarted(s.epoch, s.at), s.restarted) << c.name << " at " << s.at;
  }
}

TEST(RouteTable, DefaultGateway) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // A default route needs both destination and mask zero and a gateway that is not zero; a line
  // that fails is passed over and the search goes on. The gateway must be exactly 8 hex digits.
  struct Case {
    const char* name;
    std::string table;
    std::optional<std::string> gw;
  } cases[] = {
      {"default route", header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "192.168.1.1"},
      {"after a subnet route",
       header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n" +
           "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.0.1"},
      {"no default route", header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"destination 0 with a mask", header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t000000FF\t0\t0\t0\n",
       std::nullopt},
      {"gateway 0.0.0.0 skipped, next taken",
       header + "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"gateway not hex", header + "eth0\t00000000\t0101A8CZ\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
      {"gateway of 7 digits", header + "eth0\t00000000\t101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
      {"too few fields", "eth0 00000000 0101A8C0 0003 0 0 100\n", std::nullopt},
      {"spaces, no final newline", "eth0   00000000   0101A8C0 0003 0 0 100 00000000", "192.168.1.1"},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto gw = parseRouteTable(c.table);
    // Stops the test on a mismatch, so *c.gw below is read only when the case does hold a gateway.
    ASSERT_EQ(gw.has_value(), c.gw.has_value()) << c.name;
    if (gw) EXPECT_EQ(gw->text(), *c.gw) << c.name;
  }
}

TEST(PortMapRules, UsableExternal) {
  struct Case {
    const char* addr;
    bool usable;
  } cases[] = {
      {"203.0.113.7", true},   {"198.18.0.10", true},      {"100.128.0.1", true},  {"100.63.255.255", true},
      {"100.64.0.1", false},   {"100.127.255.254", false}, {"10.1.2.3", false},    {"172.16.0.1", false},
      {"172.31.255.1", false}, {"172.32.0.1", true},       {"192.168.0.1", false}, {"169.254.1.1", false},
      {"127.0.0.1", false},    {"0.0.0.0", false},         {"::", false},          {"::1", false},
      {"fd00::1", false},      {"fe80::1", false},         {"2001:db8::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(usableExternal(parseIP(c.addr)), c.usable) << c.addr;
  EXPECT_FALSE(usableExternal(std::nullopt));
}

TEST(PortMapRules, NextPass) {
  // A fixed moment instead of the real time keeps the expected delays exact.
  const auto now = WallClock::time_point(std::chrono::hours(1000));
  using std::chrono::seconds;
  // The delay is half the time left, kept between 30 s and 1200 s: 50 s would give 25 and becomes
  // 30, 1800 s gives 900, and 7200 s would give 3600 and becomes 1200. With nothing held it is 300
  // s.
  struct Case {
    const char* name;
    std::optional<seconds> left;
    seconds want;
  } cases[] = {
      {"nothing held", std::nullopt, seconds(300)},           {"expires in 50 s", seconds(50), seconds(30)},
      {"already lapsed", seconds(-10), seconds(30)},          {"expires in 30 min", seconds(1800), seconds(900)},
      {"a fresh 2-hour lease", seconds(7200), seconds(1200)},
  };
  for (const auto& c : cases) {
    std::optional<WallClock::time_point> exp;
    if (c.left) exp = now + *c.left;
    EXPECT_EQ(nextPassDelay(now, exp), c.want) << c.name;
  }
}

TEST(Upnp, UrlOnHost) {
  const IpAddr gw = ip("192.168.1.1");
  struct Case {
    const char* url;
    bool on;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", true},
      {"http://192.168.1.1/ctl/IPConn", true},
      {"http://192.168.1.10:5000/rootDesc.xml", false},
      {"http://192.168.1.1.evil.example/x", false},
      {"http://user@192.168.1.1/x", false},
      {"http://evil.example:5000/rootDesc.xml", false},
      {"192.168.1.1:5000/rootDesc.xml", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(urlOnHost(c.url, gw), c.on) << c.url;
  // An IPv6 host stands in brackets in a URL, and they are left out of the comparison.
  EXPECT_TRUE(urlOnHost("http://[fe80::1]:5000/x", ip("fe80::1")));
}

}  // namespace
}  // namespace qlm
