// The UDP socket: the port fallback when the wanted port is taken, and
// datagrams both ways over IPv4 and IPv6 loopback, with IPv4 sources seen
// as plain IPv4 on the dual-stack socket, and a hop limit for one datagram.
#include "core/wan/udp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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

// The hop limit a datagram arrived with, read from the ancillary data of a
// plain receiver of `family` on loopback that asked for it.
struct HopReader {
  explicit HopReader(int family) : family(family) {
    fd = ::socket(family, SOCK_DGRAM, 0);
    const int on = 1;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      EXPECT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on), 0);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    to = *endpointFrom(reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~HopReader() { ::close(fd); }
  // The hop limit of the next datagram (-1: none arrived or none reported).
  int next() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return -1;
    uint8_t buf[64];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[64];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd, &m, 0) < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
        int v;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        return v;
      }
    }
    return -1;
  }
  int family, fd;
  Endpoint to;
};

TEST(UdpSocket, HopLimitForOneDatagramOnly) {
  auto s = UdpSocket::listen(0);
  ASSERT_TRUE(s.ok()) << s.error().message();
  for (int family : {AF_INET, AF_INET6}) {
    HopReader r(family);
    ASSERT_TRUE(s->sendTo(bytes("primed"), r.to, 3).ok());
    EXPECT_EQ(r.next(), 3) << family;
    // The socket's own limit again for the next one.
    ASSERT_TRUE(s->sendTo(bytes("plain"), r.to, 0).ok());
    const int plain = r.next();
    EXPECT_GT(plain, 3) << family;
    ASSERT_TRUE(s->sendTo(bytes("plain"), r.to).ok());
    EXPECT_EQ(r.next(), plain) << family;
  }
}

}  // namespace
}  // namespace qlm
