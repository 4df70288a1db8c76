// A router answering PCP MAP and NAT-PMP on a loopback UDP port, for the
// port mapper's tests: it grants the suggested port (unless told to refuse
// one), reports the external address it is given, and records every
// request. Each protocol may answer, refuse, or stay silent.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "core/base/fd.h"
#include "core/base/mutex.h"

namespace qlm::testing {

// Plays the router on a loopback UDP socket served by one thread. That thread records a datagram,
// copies the configuration, lets answer build the reply from the two and sends it. Tests change
// the configuration and read the records from their own thread, with mu_ guarding both. A request
// is recorded before its reply goes out, so whoever holds the reply can already find the request.
// The byte helpers do no bounds checks; callers check or set the size first.
inline uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // The most significant byte goes first: i = 0 shifts by 24, i = 3 by 0.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

class FakeRouter {
 public:
  enum class Mode { answer, refuse, silent };
  struct Config {
    Mode pcp = Mode::answer;
    Mode natpmp = Mode::answer;
    std::array<uint8_t, 4> extIP = {198, 18, 0, 10};
    // Sent as it stands and never advanced, so a test that wants a changed epoch must set one.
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
    // Started last, once the socket is bound and port_ is known, since serve uses the socket at
    // once.
    thread_ = std::thread([this] { serve(); });
  }
  // The join must come before the members go, because serve still uses the socket and the mutex.
  // It waits for about one 20 ms poll at most.
  ~FakeRouter() {
    stop_ = true;
    thread_.join();
  }

  uint16_t port() const { return port_; }
  // Takes effect with the next datagram that serve records.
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
      // A copy taken in the same lock as the record, so the reply is built and sent without
      // holding the mutex.
      Config c;
      {
        MutexLock lock(mu_);
        got_.push_back(buf);
        c = cfg_;
      }
      auto reply = answer(buf, c);
      // An empty reply means silence.
      if (!reply.empty()) {
        ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  static std::vector<uint8_t> answer(const std::vector<uint8_t>& q, const Config& c) {
    // 60 bytes are the 24-byte PCP header and the 36-byte MAP part. A shorter version 2 request
    // matches neither branch and gets no answer.
    if (q.size() >= 60 && q[0] == 2) {
      if (c.pcp == Mode::silent) return {};
      if (c.pcp == Mode::refuse) return {0, 0x81, 0, 1, 0, 0, 0, 0};  // NAT-PMP's "unsupported version"
      std::vector<uint8_t> r(60, 0);
      r[0] = 2;
      r[1] = 0x81;
      const uint16_t suggested = be16(q, 42);
      const bool refused = c.refusePort != 0 && suggested == c.refusePort;
      r[3] = refused ? 8 : 0;
      // The requested lifetime is granted unchanged, also in a refusal.
      put32(r, 4, be32(q, 4));
      put32(r, 8, c.epoch);
      std::copy(q.begin() + 24, q.begin() + 44, r.begin() + 24);  // nonce, protocol, internal port
      // Must follow the copy, which also brings over bytes 42 and 43. With suggested port 0 and
      // internal port 5000, this grants 5000 where the copy alone would leave 0.
      put16(r, 42, suggested != 0 ? suggested : be16(q, 40));
      // Bytes 44 to 59 hold the external address in IPv4-mapped form: ten zeros, two 0xff, then
      // the four of extIP.
      r[54] = r[55] = 0xff;
      std::copy(c.extIP.begin(), c.extIP.end(), r.begin() + 56);
      return r;
    }
    if (q.size() >= 2 && q[0] == 0) {
      if (c.natpmp == Mode::silent) return {};
      // A reply's opcode is the request's plus 128, so opcode 1 is refused with 129.
      if (c.natpmp == Mode::refuse) return {0, static_cast<uint8_t>(128 + q[1]), 0, 5};
      if (q[1] == 0) {
        std::vector<uint8_t> r(12, 0);
        r[1] = 128;
        put32(r, 4, c.epoch);
        std::copy(c.extIP.begin(), c.extIP.end(), r.begin() + 8);
        return r;
      }
      // The address request above needs just two bytes, a mapping request twelve.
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
  // Atomic because the destructor sets it while serve reads it without the mutex.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> got_ GUARDED_BY(mu_);
};

}  // namespace qlm::testing
