// The birthday method's pure pieces: which side opens the sockets and which
// sprays, where the hard side aims, the easy side's ports (1024..65534,
// never twice), and the one-run-at-a-time gate.
#include "core/wan/birthday.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace qlm {
namespace {

NatInfo nat(NatClass k, std::string public4 = "198.51.100.1", std::vector<uint16_t> ports = {40000, 40000}) {
  NatInfo n;
  n.kind = k;
  n.public4 = std::move(public4);
  n.ports = std::move(ports);
  return n;
}

TEST(Birthday, Roles) {
  using K = NatClass;
  struct Case {
    const char* name;
    NatInfo mine;
    std::optional<NatInfo> peer;
    BdayRole role;
  };
  const Case cases[] = {
      {"hard and easy", nat(K::hard), nat(K::easy), BdayRole::hard},
      {"hard and open", nat(K::hard), nat(K::open), BdayRole::hard},
      {"easy and hard", nat(K::easy), nat(K::hard), BdayRole::easy},
      {"open and hard", nat(K::open), nat(K::hard), BdayRole::easy},
      {"both hard", nat(K::hard), nat(K::hard), BdayRole::none},
      {"both easy", nat(K::easy), nat(K::easy), BdayRole::none},
      {"easy and open", nat(K::easy), nat(K::open), BdayRole::none},
      {"unknown and hard", nat(K::unknown), nat(K::hard), BdayRole::none},
      {"hard and unknown", nat(K::hard), nat(K::unknown), BdayRole::none},
      {"peer's description missing", nat(K::hard), std::nullopt, BdayRole::none},
      {"peer's public4 empty", nat(K::hard), nat(K::easy, ""), BdayRole::none},
      {"own public4 empty", nat(K::easy, ""), nat(K::hard), BdayRole::none},
  };
  for (const Case& c : cases) EXPECT_EQ(birthdayRole(c.mine, c.peer), c.role) << c.name;
  EXPECT_EQ(text(BdayRole::hard), "hard");
  EXPECT_EQ(text(BdayRole::easy), "easy");
  EXPECT_EQ(text(BdayRole::none), "");
}

TEST(Birthday, HardSideAimsAtThePeersFirstPort) {
  EXPECT_EQ(birthdayTarget(nat(NatClass::easy, "198.51.100.1", {40001, 40002})), parseEndpoint("198.51.100.1:40001"));
  EXPECT_FALSE(birthdayTarget(nat(NatClass::easy, "198.51.100.1", {})));
  EXPECT_FALSE(birthdayTarget(nat(NatClass::easy, "2001:db8::1", {40001})));
  EXPECT_FALSE(birthdayTarget(nat(NatClass::easy, "not an address", {40001})));
}

TEST(Birthday, PortsCoverTheRangeOnceEach) {
  uint32_t state = 12345;  // a fixed xorshift sequence, so a failure repeats
  BirthdayPorts ports([&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  });
  std::vector<bool> seen(65536, false);
  for (int i = 0; i < 65534 - 1024 + 1; ++i) {
    auto p = ports.next();
    ASSERT_TRUE(p) << i;
    ASSERT_GE(*p, 1024);
    ASSERT_LE(*p, 65534);
    ASSERT_FALSE(seen[*p]) << "port " << *p << " twice";
    seen[*p] = true;
  }
  EXPECT_FALSE(ports.next()) << "every port was given";

  // With the secure source: one session's 2048 probes never repeat a port.
  BirthdayPorts secure;
  std::set<uint16_t> drawn;
  for (int i = 0; i < kEasyProbes; ++i) {
    const uint16_t p = *secure.next();
    EXPECT_TRUE(p >= 1024 && p <= 65534) << p;
    drawn.insert(p);
  }
  EXPECT_EQ(drawn.size(), size_t(kEasyProbes));
}

TEST(Birthday, PortDrawsRejectTheBiasedTail) {
  // 2^32 is not a multiple of the 64511 ports, so the largest values are
  // drawn again rather than folded onto the low ports.
  std::vector<uint32_t> values = {UINT32_MAX, 5};
  size_t i = 0;
  BirthdayPorts ports([&] { return values[i++]; });
  EXPECT_EQ(ports.next(), 1024 + 5);
  EXPECT_EQ(i, 2u);
}

TEST(Birthday, OneRunAtATime) {
  BirthdayGate gate;
  EXPECT_TRUE(gate.tryEnter());
  EXPECT_FALSE(gate.tryEnter());
  gate.leave();
  EXPECT_TRUE(gate.tryEnter());
}

}  // namespace
}  // namespace qlm
