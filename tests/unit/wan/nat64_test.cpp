// NAT64: the prefix from the answers for "ipv4only.arpa", the synthesis of
// IPv6 forms, and the discovery through a resolver with its log line.
#include "core/wan/nat64.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/log_capture.h"

namespace qlm {
namespace {

// Runs the prefix and synthesis functions on literal addresses, then drives Nat64 objects through
// resolvers whose lookup is a lambda, so no DNS query is sent. What the lambda answers decides
// whether findNAT64 keeps a prefix; prefix(), synth64() and the captured log then show the
// outcome. ip() unwraps its parse result unchecked, so it is for valid literals.
IpAddr ip(const char* s) { return parseIP(s).value(); }

TEST(Nat64, PrefixFromTheFirstWellKnownAnswer) {
  struct Case {
    const char* name;
    std::vector<IpAddr> answers;
    std::string prefix;  // "" for none
  };
  const Case cases[] = {
      {"well-known prefix", {ip("64:ff9b::c000:aa")}, "64:ff9b::"},
      {"the .171 address", {ip("2001:db8:1:2:3:4:c000:ab")}, "2001:db8:1:2:3:4::"},
      {"the first matching answer",
       {ip("2001:db8::1"), ip("2001:db8:aa::c000:aa"), ip("64:ff9b::c000:ab")},
       "2001:db8:aa::"},
      {"IPv4-mapped is not a translated address", {ip("::ffff:192.0.0.170")}, ""},
      {"another suffix", {ip("64:ff9b::c000:ac")}, ""},
      {"no answer", {}, ""},
  };
  for (const Case& c : cases) {
    auto p = nat64Prefix(c.answers);
    EXPECT_EQ(p ? p->text() : "", c.prefix) << c.name;
  }
  const IpAddr prefix = ip("64:ff9b::");
  EXPECT_EQ(synth64(prefix, ip("203.0.113.5"))->text(), "64:ff9b::cb00:7105");
  EXPECT_EQ(synth64(prefix, ip("::ffff:203.0.113.5"))->text(), "64:ff9b::cb00:7105");
  EXPECT_FALSE(synth64(prefix, ip("2001:db8::1")));
}

TEST(Nat64, DiscoveryKeepsThePrefixAndLogsItOrStaysSilent) {
  testing::LogCapture log;
  Resolver none([](const std::string&, int) -> Result<std::vector<IpAddr>> { return Error("no such host"); });
  Nat64 quiet;
  quiet.findNAT64(none);
  EXPECT_FALSE(quiet.prefix());
  EXPECT_FALSE(quiet.synth64(ip("203.0.113.5")));
  EXPECT_EQ(log.count("NAT64"), 0);

  std::string asked;
  int family = 0;
  Resolver dns64([&](const std::string& host, int fam) -> Result<std::vector<IpAddr>> {
    asked = host;
    family = fam;
    return std::vector<IpAddr>{ip("64:ff9b::c000:aa")};
  });
  Nat64 n;
  n.findNAT64(dns64);
  EXPECT_EQ(asked, "ipv4only.arpa");
  EXPECT_EQ(family, AF_INET6);
  EXPECT_EQ(log.count("NAT64 prefix 64:ff9b::/96"), 1);
  EXPECT_EQ(n.synth64(ip("203.0.113.5"))->text(), "64:ff9b::cb00:7105");
  EXPECT_FALSE(n.synth64(ip("2001:db8::1")));
}

}  // namespace
}  // namespace qlm
