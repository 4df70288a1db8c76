/*
 * Opens or takes over non-blocking UDP sockets and moves single datagrams through them. Both ways
 * of getting a socket record its address family and bound port, and each send passes that family
 * to toSockaddr, so an AF_INET6 socket can also reach IPv4 destinations. Sending and receiving
 * retry when a signal interrupts them; other failures go back to the caller, with an empty receive
 * queue reported as kErrTimeout.
 */
#include "core/wan/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/base/error.h"

namespace qlm {

namespace {

// A non-blocking UDP socket of `family` bound to `port` on all addresses;
// an AF_INET6 socket also takes IPv4 (V6ONLY off).
Result<UniqueFd> bindAll(int family, uint16_t port) {
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::sys("listen udp", errno);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    int off = 0;
    // Must come before bind, since Linux refuses to change V6ONLY on a bound socket. The default
    // is a system setting, so it is set explicitly.
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return Error::sys("listen udp", errno);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    sin->sin_port = htons(port);
    len = sizeof *sin;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::string where = (family == AF_INET6 ? "[::]:" : "0.0.0.0:") + std::to_string(port);
    return Error::sys("listen udp " + where, errno);
  }
  return fd;
}

}  // namespace

Result<UdpSocket> UdpSocket::listen(uint16_t port) {
  struct Try {
    int family;
    uint16_t port;
  };
  const Try tries[] = {{AF_INET6, port}, {AF_INET6, 0}, {AF_INET, 0}};
  Error last("listen udp: no socket");
  for (const Try& t : tries) {
    if (port == 0 && &t == &tries[1]) continue;  // port 0: the first try was already this one
    auto fd = bindAll(t.family, t.port);
    if (!fd.ok()) {
      last = fd.error();
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // A bind to port 0 gets its real number from the kernel, so the port is read back instead of
    // copied from the try.
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      last = Error::sys("listen udp", errno);
      continue;
    }
    auto ep = endpointFrom(reinterpret_cast<sockaddr*>(&ss), len);
    return UdpSocket(std::move(*fd), t.family, ep ? ep->port : 0);
  }
  return last;
}

// The descriptor is taken by value, so a caller does not get it back when a check fails.
Result<UdpSocket> UdpSocket::adopt(UniqueFd fd) {
  int type = 0;
  socklen_t tlen = sizeof type;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &tlen) != 0) return Error::sys("udp socket", errno);
  if (type != SOCK_DGRAM) return Error::sys("udp socket", EPROTOTYPE);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Error::sys("udp socket", errno);
  auto ep = endpointFrom(reinterpret_cast<sockaddr*>(&ss), len);
  if (!ep) return Error::sys("udp socket", EAFNOSUPPORT);
  // Adds O_NONBLOCK to the flags already set. Without it recvFrom would wait on an empty queue
  // instead of returning kErrTimeout.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Error::sys("udp socket", errno);
  return UdpSocket(std::move(fd), ss.ss_family, ep->port);
}

Status UdpSocket::sendTo(std::span<const uint8_t> data, const Endpoint& to) const {
  sockaddr_storage ss;
  socklen_t len = to.toSockaddr(ss, family_);
  // Length 0 means the socket's family cannot express this destination.
  if (len == 0) return Error::sys("write udp " + to.text(), EAFNOSUPPORT);
  for (;;) {
    ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    // A datagram goes out whole or not at all, so no partial count is handled; 0 is the success of
    // an empty datagram.
    if (n >= 0) return okStatus();
    if (errno == EINTR) continue;
    return Error::sys("write udp " + to.text(), errno);
  }
}

Status UdpSocket::sendTo(std::span<const uint8_t> data, const Endpoint& to, int hops) const {
  if (hops <= 0) return sendTo(data, to);
  sockaddr_storage ss;
  socklen_t len = to.toSockaddr(ss, family_);
  if (len == 0) return Error::sys("write udp " + to.text(), EAFNOSUPPORT);
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  // The limit travels as control data with this datagram, leaving the socket's own setting alone
  // for sends from other threads. CMSG_SPACE includes trailing padding and CMSG_LEN does not: 24
  // against 20 bytes on 64-bit Linux.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  // An IPv4 destination (mapped, on a dual-stack socket) goes out through
  // the IPv4 path, which reads IP_TTL; an IPv6 one reads IPV6_HOPLIMIT.
  c->cmsg_level = to.ip.v4 ? IPPROTO_IP : IPPROTO_IPV6;
  c->cmsg_type = to.ip.v4 ? IP_TTL : IPV6_HOPLIMIT;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &hops, sizeof hops);
  for (;;) {
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n >= 0) return okStatus();
    if (errno == EINTR) continue;
    return Error::sys("write udp " + to.text(), errno);
  }
}

Result<std::pair<size_t, Endpoint>> UdpSocket::recvFrom(std::span<uint8_t> buf) const {
  for (;;) {
    // Reset on each pass, because recvfrom overwrites len with the size of the source address.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error(kErrTimeout);
      return Error::sys("read udp", errno);
    }
    auto ep = endpointFrom(reinterpret_cast<sockaddr*>(&ss), len);
    if (!ep) continue;  // not an IP source: skip it
    // A size of 0 is an empty datagram, not an end of input.
    return std::make_pair(static_cast<size_t>(n), *ep);
  }
}

// Unlike the hop limit given to sendTo, this stays in force for later sends.
void setTTL(int fd, int hops) {
  (void)::setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
}

}  // namespace qlm
