// Endpoints: parsing, text, and the round trip through socket addresses of
// both families, with IPv4-mapped IPv6 addresses held as plain IPv4.
#include "core/base/net_addr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace qlm {
namespace {

// Ports must be whole decimal numbers from 0 to 65535, hosts must be literal addresses, and IPv6
// needs brackets, as "2001:db8::1:80" would not show where the address ends.
TEST(Endpoint, ParsesAndPrints) {
  const struct {
    const char* in;
    const char* text;  // nullptr: does not parse
  } cases[] = {
      {"203.0.113.5:47782", "203.0.113.5:47782"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:10.0.0.2]:80", "10.0.0.2:80"},
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:-1", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:80x", nullptr},
      {"example.org:80", nullptr},
      {"2001:db8::1:80", nullptr},
      {"1.2.3.4", nullptr},
  };
  for (const auto& c : cases) {
    auto e = parseEndpoint(c.in);
    if (!c.text) {
      EXPECT_FALSE(e) << c.in;
      continue;
    }
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(e->text(), c.text);
  }
}

TEST(Endpoint, SockaddrRoundTrip) {
  const struct {
    const char* in;
    int family;
    // False when the address cannot be written in that family: an IPv6 address has no AF_INET
    // form.
    bool fits;
  } cases[] = {
      {"203.0.113.5:47782", AF_INET, true},
      {"203.0.113.5:47782", AF_INET6, true},  // written IPv4-mapped
      {"[2001:db8::1]:9", AF_INET6, true},
      {"[2001:db8::1]:9", AF_INET, false},
  };
  for (const auto& c : cases) {
    auto e = parseEndpoint(c.in);
    ASSERT_TRUE(e);
    sockaddr_storage ss;
    socklen_t len = e->toSockaddr(ss, c.family);
    if (!c.fits) {
      // Length zero is the only sign that the address did not fit.
      EXPECT_EQ(len, 0u) << c.in;
      continue;
    }
    ASSERT_GT(len, 0u) << c.in;
    EXPECT_EQ(ss.ss_family, c.family);
    auto back = endpointFrom(reinterpret_cast<sockaddr*>(&ss), len);
    ASSERT_TRUE(back) << c.in;
    // For the IPv4 address written as AF_INET6 this also proves that reading it back undoes the
    // mapping; otherwise the two would differ.
    EXPECT_EQ(*back, *e) << c.in;
  }
  // Zeroed and passed with its full size, so the family alone is the reason to refuse it.
  sockaddr_storage unix_{};
  unix_.ss_family = AF_UNIX;
  EXPECT_FALSE(endpointFrom(reinterpret_cast<sockaddr*>(&unix_), sizeof unix_));
}

}  // namespace
}  // namespace qlm
