// Candidates: which interface addresses are offered and how, "srflx",
// "map" and "tcpmap", the "pred" ports of a hard NAT, no duplicates, the
// JSON form; and gather end to end with a fake STUN server.
#include "core/wan/candidates.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/wan/cand_json.h"
#include "tests/unit/wan/fake_stun.h"

namespace qlm {
namespace {

using testing::ep;

// Compares the lists that gatherCands returns with expected strings, so both order and type count.
// The pure tests fill a GatherInput by hand, with hard building the NAT part and preds keeping
// just the predicted ports. The last test runs gather with a NatProbe that asks two fake STUN
// servers through one StunReader socket. The machine's real interfaces enter there, so it looks
// for chosen entries instead of comparing a whole list.
std::vector<std::string> texts(const std::vector<Cand>& cs) {
  std::vector<std::string> out;
  for (const Cand& c : cs) out.push_back(c.type + " " + c.addr);
  return out;
}

std::vector<std::string> preds(const std::vector<Cand>& cs) {
  std::vector<std::string> out;
  for (const Cand& c : cs) {
    if (c.type == "pred") out.push_back(c.addr);
  }
  return out;
}

NatInfo hard(std::vector<uint16_t> ports) {
  NatInfo n;
  n.kind = NatClass::hard;
  n.public4 = "203.0.113.7";
  n.ports = std::move(ports);
  return n;
}

TEST(Candidates, InterfacesSrflxAndMappingsInOrderWithoutDuplicates) {
  GatherInput in;
  for (const char* s : {"127.0.0.1", "192.168.1.5", "::1", "fe80::1", "169.254.3.4", "2001:db8::5", "224.0.0.251",
                        "ff02::fb", "::ffff:10.0.0.2", "192.168.1.5"}) {
    in.interfaceAddrs.push_back(*parseIP(s));
  }
  in.udpPort = 47782;
  in.tcpPort = 47781;
  in.nat.kind = NatClass::easy;
  // The second entry repeats the v6 candidate's address and mappedUDP repeats the first entry, yet
  // all stay in the list: a duplicate means the same type and address together.
  in.nat.srflx = {"203.0.113.7:47782", "[2001:db8::5]:47782"};
  in.mappedUDP = ep("203.0.113.7:47782");
  in.mappedTCP = ep("203.0.113.7:47781");
  EXPECT_EQ(texts(gatherCands(in)), (std::vector<std::string>{
                                        "host 192.168.1.5:47782",
                                        "tcp 192.168.1.5:47781",
                                        "v6 [2001:db8::5]:47782",
                                        "tcp [2001:db8::5]:47781",
                                        "host 10.0.0.2:47782",
                                        "tcp 10.0.0.2:47781",
                                        "srflx 203.0.113.7:47782",
                                        "srflx [2001:db8::5]:47782",
                                        "map 203.0.113.7:47782",
                                        "tcpmap 203.0.113.7:47781",
                                    }));

  GatherInput bare;
  bare.interfaceAddrs = {*parseIP("192.168.1.5")};
  bare.udpPort = 5000;
  EXPECT_EQ(texts(gatherCands(bare)), (std::vector<std::string>{"host 192.168.1.5:5000"}))
      << "no TCP listener, no mappings, no classification";
}

TEST(Candidates, PredictedPortsOfAHardNat) {
  std::vector<std::string> from40004;
  // The step is 40002 - 40000 = 2 and the prediction starts one step past the last port: 40004,
  // 40006 and so on up to 40026, twelve in all.
  for (int p = 40004; p <= 40026; p += 2) from40004.push_back("203.0.113.7:" + std::to_string(p));
  // Same ports as the first case, so only the class can explain the empty list.
  NatInfo easy = hard({40000, 40002});
  easy.kind = NatClass::easy;
  struct Case {
    const char* name;
    NatInfo nat;
    std::vector<std::string> want;
  };
  // Steps of 1 to 16 would fit these limits: 16 still predicts, 17 and 0 do not. In the overflow
  // case the step is 5, and after 65530 and 65535 the next value, 65540, is no longer a port.
  const Case cases[] = {
      {"40000, 40002: twelve from 40004", hard({40000, 40002}), from40004},
      {"the last two ports count", hard({1000, 39000, 40000, 40002}), from40004},
      {"step 16",
       hard({100, 116}),
       {"203.0.113.7:132", "203.0.113.7:148", "203.0.113.7:164", "203.0.113.7:180", "203.0.113.7:196",
        "203.0.113.7:212", "203.0.113.7:228", "203.0.113.7:244", "203.0.113.7:260", "203.0.113.7:276",
        "203.0.113.7:292", "203.0.113.7:308"}},
      {"step 17: none", hard({100, 117}), {}},
      {"negative step: none", hard({40002, 40000}), {}},
      {"step 0: none", hard({40000, 40000}), {}},
      {"above 65535 left out", hard({65520, 65525}), {"203.0.113.7:65530", "203.0.113.7:65535"}},
      {"one port: none", hard({40000}), {}},
      {"not hard: none", easy, {}},
  };
  for (const Case& c : cases) {
    GatherInput in;
    in.udpPort = 47782;
    in.nat = c.nat;
    EXPECT_EQ(preds(gatherCands(in)), c.want) << c.name;
  }
}

TEST(Candidates, JsonFormIsAAndT) {
  Cand c{"[2001:db8::5]:47782", "v6"};
  EXPECT_EQ(dumpJson(candToJson(c)), R"({"a":"[2001:db8::5]:47782","t":"v6"})");
  auto back = candFromJson(parseJson(R"({"t":"v6","a":"[2001:db8::5]:47782","x":1})").value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  EXPECT_FALSE(candFromJson(parseJson(R"({"a":5,"t":"host"})").value()).ok());
  EXPECT_FALSE(candFromJson(parseJson(R"(["a"])").value()).ok());
}

TEST(Candidates, GatherClassifiesThroughTheSocket) {
  testing::StunReader reader;
  testing::FakeStunServer a("127.0.0.1", {.mapped = ep("203.0.113.7:40000")});
  // Two servers that see different ports for one socket make the NAT hard.
  testing::FakeStunServer b("127.0.0.2", {.mapped = ep("203.0.113.7:40002")});
  Resolver resolver;
  NatProbeOptions o;
  o.servers = {a.addr(), b.addr()};
  o.socketPort = reader.port();
  // Queries must leave through the reader's own socket, because its thread hands the answers to
  // the client that waits for them.
  o.query = [&](Clock::time_point dl, const Endpoint& server) {
    return reader.client().stunQuery(dl, server, reader.send());
  };
  NatProbe probe(std::move(o), resolver);
  Gathered g = gather(Clock::now() + 10s, probe, reader.port(), std::nullopt);
  EXPECT_EQ(g.nat.kind, NatClass::hard);
  // The ports must be taken as 40000 then 40002; the reverse would be a negative step, which
  // predicts nothing.
  EXPECT_EQ(preds(g.cands), preds(gatherCands({.nat = hard({40000, 40002})})));
  EXPECT_NE(std::find(g.cands.begin(), g.cands.end(), Cand{"203.0.113.7:40002", "srflx"}), g.cands.end());
  for (const Cand& c : g.cands) {
    EXPECT_NE(c.type, "tcp") << "no TCP listener";
    EXPECT_FALSE(c.addr.rfind("127.", 0) == 0) << "loopback is never offered: " << c.addr;
  }
}

}  // namespace
}  // namespace qlm
