// The UDP socket: the port fallback when the wanted port is taken, and
// datagrams both ways over IPv4 and IPv6 loopback, with IPv4 sources seen
// as plain IPv4 on the dual-stack socket.
#include "core/wan/udp_socket.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "core/base/error.h"

namespace qlm {
namespace {

// Waits up to a second for a datagram on `s` and returns it with its source.
std::pair<std::string, Endpoint> receive(const UdpSocket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 1);
  std::vector<uint8_t> buf(64);
  auto got = s.recvFrom(buf);
  EXPECT_TRUE(got.ok());
  if (!got.ok()) return {};
  return {std::string(buf.begin(), buf.begin() + got->first), got->second};
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(UdpSocket, TakenPortFallsBackToAChosenOne) {
  auto first = UdpSocket::listen(0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_NE(first->port(), 0);
  auto second = UdpSocket::listen(first->port());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(second->port(), 0);
  EXPECT_NE(second->port(), first->port());
}

TEST(UdpSocket, DatagramsOverBothFamilies) {
  auto a = UdpSocket::listen(0);
  auto b = UdpSocket::listen(0);
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<uint8_t> buf(8);
  EXPECT_TRUE(a->recvFrom(buf).error().is(kErrTimeout)) << "nothing waiting";

  for (const char* host : {"127.0.0.1", "[::1]"}) {
    if (a->family() == AF_INET && host[0] == '[') {
      GTEST_SKIP() << "no IPv6 on this machine";
    }
    auto to = parseEndpoint(std::string(host) + ":" + std::to_string(b->port()));
    ASSERT_TRUE(to);
    ASSERT_TRUE(a->sendTo(bytes("hello"), *to).ok()) << host;
    auto [data, from] = receive(*b);
    EXPECT_EQ(data, "hello") << host;
    EXPECT_EQ(from.port, a->port()) << host;
    EXPECT_EQ(from.ip.v4, host[0] != '[') << host << " arrives as " << from.text();
    ASSERT_TRUE(b->sendTo(bytes("back"), from).ok()) << host;
    EXPECT_EQ(receive(*a).first, "back") << host;
  }
}

TEST(UdpSocket, LongDatagramIsCutToTheBuffer) {
  auto a = UdpSocket::listen(0);
  auto b = UdpSocket::listen(0);
  ASSERT_TRUE(a.ok() && b.ok());
  auto to = parseEndpoint("127.0.0.1:" + std::to_string(b->port()));
  ASSERT_TRUE(a->sendTo(bytes(std::string(100, 'x')), *to).ok());
  pollfd p{b->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  std::vector<uint8_t> buf(10);
  auto got = b->recvFrom(buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, 10u);
  setTTL(a->fd(), 3);  // harmless on a dual-stack socket; failures are ignored
}

}  // namespace
}  // namespace qlm
