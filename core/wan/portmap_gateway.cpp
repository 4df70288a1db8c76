/*
 * Finds the IPv4 gateway in the kernel's route table and exchanges datagrams with it.
 * defaultGateway hands the table's text to parseRouteTable, which takes the first route that
 * qualifies. localIPToward and exchange both start from connectedUDP, one to learn which source
 * address the kernel picks, the other to send and wait. No state is kept between calls.
 */
#include "core/wan/portmap_gateway.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/error.h"
#include "core/base/fd.h"

namespace qlm {

namespace {

// Runs of separators count as one, so no empty field is returned. The views point into `line` and
// must not outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The kernel prints the address as one 32-bit word in host (little-endian)
// order: "0101A8C0" is 192.168.1.1.
std::optional<IpAddr> routeAddr(std::string_view f) {
  if (f.size() != 8) return std::nullopt;
  IpAddr ip;
  ip.v4 = true;
  for (int i = 0; i < 4; ++i) {
    const int hi = hexDigit(f[2 * i]);
    const int lo = hexDigit(f[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The pairs run from the last octet to the first: in "0101A8C0" pair 2 is "A8", 10 << 4 | 8 =
    // 168, and goes to b[1].
    ip.b[3 - i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return ip;
}

// Opens an IPv4 UDP socket connected to `to`.
Result<UniqueFd> connectedUDP(const Endpoint& to) {
  if (!to.ip.v4) return Error("not an IPv4 address");
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::sys("socket", errno);
  sockaddr_storage ss{};
  const socklen_t len = to.toSockaddr(ss, AF_INET);
  // Connecting makes the kernel choose a local address, deliver only datagrams from this peer, and
  // report ICMP errors on the socket.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Error::sys("connect", errno);
  return fd;
}

}  // namespace

std::optional<IpAddr> parseRouteTable(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves `text` empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto f = fields(line);
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    auto gw = routeAddr(f[2]);
    // A zero gateway means the route leads straight onto an interface, with no router to ask, so
    // the search goes on.
    if (!gw || (gw->b[0] == 0 && gw->b[1] == 0 && gw->b[2] == 0 && gw->b[3] == 0)) continue;
    return gw;
  }
  return std::nullopt;
}

std::optional<IpAddr> defaultGateway() {
  UniqueFd fd(::open("/proc/net/route", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto text = readAll(fd.get(), 1 << 20, "/proc/net/route");
  if (!text) return std::nullopt;
  return parseRouteTable(text.value());
}

std::optional<IpAddr> localIPToward(const IpAddr& gw, uint16_t port) {
  auto fd = connectedUDP(Endpoint{gw, port});
  if (!fd) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  auto ep = endpointFrom(reinterpret_cast<sockaddr*>(&ss), len);
  if (!ep || !ep->ip.v4) return std::nullopt;
  return ep->ip;
}

Result<std::vector<uint8_t>> exchange(const Endpoint& server, std::span<const uint8_t> request,
                                      const StopSignal* stop) {
  auto fd = connectedUDP(server);
  if (!fd) return fd.error();
  static constexpr Duration kWaits[] = {250ms, 500ms, 1s};
  std::vector<uint8_t> buf(1100);
  // All tries share one socket, so a late answer to an earlier request is still taken during a
  // later wait.
  for (Duration wait : kWaits) {
    if (stop && stop->fired()) return Error(kErrClosed);
    // A refused earlier datagram (ICMP port unreachable) shows here too.
    if (::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return Error::sys("send", errno);
    // The try's end is fixed once, so interrupted or empty polls don't lengthen it.
    const auto until = Clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      // Less than 1 ms left rounds down to 0 and ends the try here. poll must not get a negative
      // time-out, which would wait without limit.
      if (left <= 0) break;
      if (stop && stop->fired()) return Error(kErrClosed);
      // Short slices, so a stop is seen within 50 ms.
      pollfd p{fd->get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::sys("poll", errno);
      }
      if (n == 0) continue;
      // poll can report a datagram that the kernel then discards, for instance for a bad checksum.
      // Without MSG_DONTWAIT recv would then block past the deadline and miss a stop.
      const ssize_t got = ::recv(fd->get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (got >= 0) {
        // An empty datagram counts as a reply too, so the caller has to check the length before it
        // reads any byte.
        buf.resize(static_cast<size_t>(got));
        return buf;
      }
      if (errno == EAGAIN || errno == EINTR) continue;
      // Also ECONNREFUSED: nobody listens there, no answer will come.
      return Error::sys("recv", errno);
    }
  }
  return Error("no reply");
}

}  // namespace qlm
