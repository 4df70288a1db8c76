// Test doubles for STUN over real loopback UDP sockets:
//   stunMessage     builds a STUN message attribute by attribute
//   FakeStunServer  answers binding requests on one loopback IP (127.0.0.x
//                   are all loopback on Linux), reporting a chosen mapped
//                   address or the request's real source, or staying silent
//   StunReader      stands in for the UDP loop: a socket whose reader thread
//                   hands every STUN datagram to a StunClient
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fd.h"
#include "core/base/net_addr.h"
#include "core/wan/demux.h"
#include "core/wan/stun.h"
#include "core/wan/stun_client.h"
#include "core/wan/udp_socket.h"

namespace qlm::testing {

struct StunAttr {
  uint16_t type;
  std::vector<uint8_t> value;
  std::optional<uint16_t> declaredLen;  // a length other than the value's
};

inline void putBe16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// An address value; XORed as XOR-MAPPED-ADDRESS wants when `xored`.
inline std::vector<uint8_t> addressValue(const Endpoint& e, bool xored, const StunTxID& txid) {
  std::vector<uint8_t> v{0, static_cast<uint8_t>(e.ip.v4 ? 1 : 2)};
  uint8_t key[16] = {0x21, 0x12, 0xa4, 0x42};
  std::copy(txid.begin(), txid.end(), key + 4);
  putBe16(v, xored ? static_cast<uint16_t>(e.port ^ 0x2112) : e.port);
  const size_t n = e.ip.v4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(e.ip.b[i] ^ (xored ? key[i] : 0)));
  return v;
}

inline std::vector<uint8_t> xorMapped(const Endpoint& e, const StunTxID& txid) { return addressValue(e, true, txid); }

// A message of `type` with the attributes padded to 4 bytes; the header's
// length is theirs unless `declaredLen` says otherwise.
inline std::vector<uint8_t> stunMessage(const StunTxID& txid, const std::vector<StunAttr>& attrs,
                                        uint16_t type = 0x0101, std::optional<uint16_t> declaredLen = {}) {
  std::vector<uint8_t> body;
  for (const StunAttr& a : attrs) {
    putBe16(body, a.type);
    putBe16(body, a.declaredLen.value_or(static_cast<uint16_t>(a.value.size())));
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4 != 0) body.push_back(0);
  }
  std::vector<uint8_t> m;
  putBe16(m, type);
  putBe16(m, declaredLen.value_or(static_cast<uint16_t>(body.size())));
  m.insert(m.end(), {0x21, 0x12, 0xa4, 0x42});
  m.insert(m.end(), txid.begin(), txid.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

inline Endpoint ep(const std::string& s) {
  auto e = parseEndpoint(s);
  EXPECT_TRUE(e) << s;
  return e.value_or(Endpoint{});
}

class FakeStunServer {
 public:
  struct Behaviour {
    std::optional<Endpoint> mapped;  // none: the request's real source
    bool silent = false;
    bool answerTwice = false;      // a second answer (another address) for the same ID
    bool answerUnknownID = false;  // first an answer for an ID nobody asked
  };

  FakeStunServer(const std::string& ip, Behaviour b) : b_(std::move(b)) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << ip;
    socklen_t len = sizeof sin;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    addr_ = ip + ":" + std::to_string(ntohs(sin.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStunServer() {
    stop_ = true;
    thread_.join();
  }

  // "127.0.0.x:port".
  const std::string& addr() const { return addr_; }
  Endpoint endpoint() const { return ep(addr_); }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      uint8_t buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20 || buf[0] != 0 || buf[1] != 1) continue;
      ++requests_;
      if (b_.silent) continue;
      StunTxID id = stunTxID({buf, static_cast<size_t>(n)});
      Endpoint mapped = b_.mapped ? *b_.mapped : *endpointFrom(reinterpret_cast<sockaddr*>(&from), len);
      if (b_.answerUnknownID) {
        StunTxID other = id;
        other[0] ^= 0xff;
        send(stunMessage(other, {{0x0020, xorMapped(ep("192.0.2.99:9"), other)}}), from, len);
      }
      send(stunMessage(id, {{0x0020, xorMapped(mapped, id)}}), from, len);
      if (b_.answerTwice) send(stunMessage(id, {{0x0020, xorMapped(ep("192.0.2.98:8"), id)}}), from, len);
    }
  }
  void send(const std::vector<uint8_t>& m, const sockaddr_storage& to, socklen_t len) {
    ::sendto(fd_.get(), m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
  }

  Behaviour b_;
  UniqueFd fd_;
  std::string addr_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The shared UDP socket and a reader in place of the UDP loop: STUN
// datagrams go to the client, the others are counted and dropped.
class StunReader {
 public:
  StunReader() : sock_(UdpSocket::listen(0).value()) {
    thread_ = std::thread([this] { read(); });
  }
  ~StunReader() {
    stop_ = true;
    thread_.join();
  }

  StunClient& client() { return client_; }
  uint16_t port() const { return sock_.port(); }
  SendDatagram send() {
    return [this](std::span<const uint8_t> d, const Endpoint& to) { return sock_.sendTo(d, to); };
  }
  // STUN datagrams the reader has handed on.
  int delivered() const { return delivered_.load(); }

 private:
  void read() {
    std::vector<uint8_t> buf(1500);
    PacketRoutes routes;
    routes.stun = [this](std::span<const uint8_t> d, const Endpoint& from) {
      client_.deliver(d, from);
      ++delivered_;
    };
    while (!stop_) {
      pollfd p{sock_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      auto got = sock_.recvFrom(buf);
      if (!got) continue;
      handlePacket(std::span<const uint8_t>(buf.data(), got->first), got->second, routes);
    }
  }

  UdpSocket sock_;
  StunClient client_;
  std::atomic<int> delivered_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qlm::testing
