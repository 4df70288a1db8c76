// The send and receive batches of a UDP loop over real loopback sockets:
// whatever runs GSO makes of a round's packets, each receiver gets exactly
// the datagrams written, in order and with their sizes; a receiver with
// UDP_GRO on splits runs back into those datagrams; a socket whose kernel
// refuses GSO falls back to one datagram per packet without losing any.
#include "core/wan/udp_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <vector>

#include "core/wan/udp_socket.h"

namespace qlm {
namespace {

using Datagram = std::vector<uint8_t>;

// A datagram of `size` bytes that says which packet it is.
Datagram packet(size_t index, size_t size) {
  Datagram d(size);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(index * 31 + i);
  return d;
}

// A socket that takes a whole round at once (a round arrives faster than
// any reader drains it); the system may grant less than asked.
struct Receiver {
  UdpSocket sock = UdpSocket::listen(0).value();
  sockaddr_storage sa{};
  socklen_t len = 0;
  Receiver() {
    len = parseEndpoint("127.0.0.1:" + std::to_string(sock.port()))->toSockaddr(sa, AF_INET6);
    const int want = 4 << 20;
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  }
  // The receive buffer the system granted.
  size_t room() const {
    int v = 0;
    socklen_t l = sizeof v;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_RCVBUF, &v, &l);
    return static_cast<size_t>(v);
  }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&sa); }

  // Up to `n` datagrams, one recvFrom each, waiting at most a second for
  // each; taken on another thread while the sender goes on.
  std::future<std::vector<Datagram>> takeLater(size_t n) const {
    return std::async(std::launch::async, [this, n] { return take(n); });
  }
  std::vector<Datagram> take(size_t n) const {
    std::vector<Datagram> got;
    std::vector<uint8_t> buf(65536);
    while (got.size() < n) {
      pollfd p{sock.fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) break;
      auto r = sock.recvFrom(buf);
      if (r) got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first));
    }
    return got;
  }
};

// One packet of a round: its size and which of two receivers it goes to.
struct Out {
  size_t size;
  int to;
};

std::vector<Out> repeat(size_t count, size_t size, int to = 0) { return std::vector<Out>(count, Out{size, to}); }

std::vector<Out> concat(std::initializer_list<std::vector<Out>> parts) {
  std::vector<Out> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(UdpBatch, EveryReceiverGetsTheDatagramsAsWritten) {
  struct Case {
    const char* name;
    std::vector<Out> round;
    // sendmmsg calls with GSO (runs to one receiver go out as one datagram).
    uint64_t gsoCalls;
  };
  const Case cases[] = {
      {"one packet", repeat(1, 100), 1},
      {"a run of full packets", repeat(20, kMaxUdpPacket), 1},
      {"a run ending short", concat({repeat(9, 1200), repeat(1, 77)}), 1},
      // A longer packet cannot join the run before it, nor one after a
      // short packet: three runs, still one system call.
      {"sizes that break runs", concat({repeat(3, 500), repeat(2, 900), repeat(1, 10), repeat(2, 10)}), 1},
      {"two receivers interleaved", {{300, 0}, {300, 1}, {300, 0}, {300, 1}, {1452, 0}}, 1},
      // Past 64 segments or about 64 KiB a run is cut; past the buffer the
      // batch sends before it takes more.
      {"a run longer than one datagram takes", repeat(100, 1000), 1},
      {"more than the buffer holds", repeat(400, kMaxUdpPacket), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r[2];
    // A loopback datagram takes about twice its size of the buffer.
    if (r[0].room() < c.round.size() * 2 * 4096) {
      GTEST_SKIP() << "the system grants no receive buffer large enough for " << c.round.size() << " datagrams";
    }
    std::vector<Datagram> want[2];
    for (size_t i = 0; i < c.round.size(); ++i) want[c.round[i].to].push_back(packet(i, c.round[i].size));
    std::future<std::vector<Datagram>> taken[2] = {r[0].takeLater(want[0].size()), r[1].takeLater(want[1].size())};
    auto sender = UdpSocket::listen(0);
    ASSERT_TRUE(sender.ok());
    SendBatch batch(sender->fd());
    size_t next[2] = {0, 0};
    for (const Out& o : c.round) batch.send(want[o.to][next[o.to]++], r[o.to].addr(), r[o.to].len);
    batch.flush();
    EXPECT_EQ(batch.packetsSent(), c.round.size());
    if (batch.gso()) {
      EXPECT_EQ(batch.sendCalls(), c.gsoCalls);
    }
    for (int k = 0; k < 2; ++k) {
      auto got = taken[k].get();
      ASSERT_EQ(got.size(), want[k].size()) << "receiver " << k;
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[k][i]) << "receiver " << k << " datagram " << i;
    }
  }
}

TEST(UdpBatch, ReceiveWithGroSplitsRunsIntoTheirDatagrams) {
  Receiver r;
  if (!enableGro(r.sock.fd())) GTEST_SKIP() << "this kernel has no UDP_GRO";
  auto sender = UdpSocket::listen(0);
  ASSERT_TRUE(sender.ok());
  SendBatch batch(sender->fd());
  // Two runs, each ending with a shorter datagram.
  const std::vector<size_t> sizes = {1000, 1000, 1000, 1000, 50, 1452, 1452, 1452, 600};
  std::vector<Datagram> want;
  for (size_t i = 0; i < sizes.size(); ++i) {
    want.push_back(packet(i, sizes[i]));
    batch.send(want.back(), r.addr(), r.len);
  }
  batch.flush();

  RecvBatch in;
  std::vector<Datagram> got;
  size_t entries = 0;
  for (int tries = 0; tries < 100 && got.size() < want.size(); ++tries) {
    pollfd p{r.sock.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) break;
    entries += in.receive(r.sock.fd());
    in.forEach([&](std::span<const uint8_t> d, const Endpoint& from) {
      EXPECT_EQ(from.port, sender->port());
      got.emplace_back(d.begin(), d.end());
    });
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "datagram " << i;
  if (batch.gso()) {
    EXPECT_LT(entries, want.size()) << "runs sent with GSO arrive together";
  }
}

TEST(UdpBatch, GsoRefusedByTheKernelFallsBackToSingleDatagrams) {
  Receiver r;
  auto sender = UdpSocket::listen(0);
  ASSERT_TRUE(sender.ok());
  SendBatch batch(sender->fd());
  if (!batch.gso()) GTEST_SKIP() << "this kernel has no UDP GSO";
  // Without UDP checksums the kernel refuses GSO (EINVAL), as a route
  // without checksum offload does (EIO).
  int on = 1;
  ASSERT_EQ(::setsockopt(sender->fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  std::vector<Datagram> want;
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < 5; ++i) {
      want.push_back(packet(want.size(), 800));
      batch.send(want.back(), r.addr(), r.len);
    }
    batch.flush();
    EXPECT_FALSE(batch.gso()) << "round " << round;
  }
  EXPECT_EQ(batch.packetsSent(), want.size());
  auto got = r.take(want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "datagram " << i;
}

}  // namespace
}  // namespace qlm
