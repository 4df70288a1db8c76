// The one UDP socket of a computer's internet paths: opened on all
// addresses (IPv6 and IPv4 on one socket where the system allows it), with
// the port fallbacks of a busy machine, non-blocking. Sends are atomic, so
// any thread may call sendTo; receiving belongs to the socket's one reader.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "core/base/fd.h"
#include "core/base/net_addr.h"
#include "core/base/result.h"

namespace qlm {

class UdpSocket {
 public:
  // Opens on `port` on all addresses; when that fails on a port the system
  // chooses; when that fails too, on all IPv4 addresses at a port the system
  // chooses. The last error when all three fail. Port 0 starts at the
  // system's choice.
  static Result<UdpSocket> listen(uint16_t port);

  // Takes over an open UDP socket (a claimed birthday socket): its family
  // and port are read from it, and it is made non-blocking.
  static Result<UdpSocket> adopt(UniqueFd fd);

  UdpSocket(UdpSocket&&) = default;
  UdpSocket& operator=(UdpSocket&&) = default;

  int fd() const { return fd_.get(); }
  // AF_INET6 (dual-stack) or AF_INET.
  int family() const { return family_; }
  // The local port the socket is bound to.
  uint16_t port() const { return port_; }

  // Sends one datagram to `to`; the system's error when it cannot, also
  // for an IPv6 destination on an IPv4-only socket.
  Status sendTo(std::span<const uint8_t> data, const Endpoint& to) const;
  // The same with hop limit `hops` (IP_TTL or IPV6_HOPLIMIT) for this one
  // datagram; 0: the socket's own.
  Status sendTo(std::span<const uint8_t> data, const Endpoint& to, int hops) const;
  // Takes one waiting datagram into `buf` (a longer one is cut to fit): its
  // size and source. Fails with kErrTimeout when none is waiting.
  Result<std::pair<size_t, Endpoint>> recvFrom(std::span<uint8_t> buf) const;

 private:
  UdpSocket(UniqueFd fd, int family, uint16_t port) : fd_(std::move(fd)), family_(family), port_(port) {}
  UniqueFd fd_;
  int family_ = 0;
  uint16_t port_ = 0;
};

// Sets both the IPv4 time-to-live and the IPv6 unicast hop limit of a UDP
// socket; failures are ignored (a family the socket lacks refuses one).
void setTTL(int fd, int hops);

}  // namespace qlm
