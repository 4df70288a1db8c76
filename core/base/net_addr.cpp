/*
 * Converts between address texts, IpAddr, Endpoint and socket addresses. An IPv4-mapped IPv6
 * address is reduced to plain IPv4 on the way in, by parseIP for text and by endpointFrom for
 * socket addresses, and is expanded again only when toSockaddr fills an address for an IPv6
 * socket. Text that does not parse gives an empty optional, and host names are not resolved.
 */
#include "core/base/net_addr.h"

#include <arpa/inet.h>

#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace qlm {

namespace {
// The first 12 bytes of an IPv4-mapped IPv6 address.
constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = "";
  if (v4) {
    inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IpAddr> parseIP(std::string_view s) {
  // inet_pton needs a terminating null byte, which a string_view does not promise.
  std::string t(s);
  IpAddr ip;
  if (inet_pton(AF_INET, t.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, t.c_str(), ip.b.data()) != 1) return std::nullopt;
  if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    std::memset(ip.b.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    // A colon must follow the bracket: "[::1]:80" splits into "::1" and "80", while "[::1]" gives
    // none.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    return std::make_pair(std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2)));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // v6 needs brackets
  // Neither part is checked here: "host:" gives an empty port, which parseEndpoint refuses.
  return std::make_pair(std::string(host), std::string(addr.substr(colon + 1)));
}

std::string joinHostPort(std::string_view host, int port) {
  // Expects a bare host, since a colon alone marks it as IPv6; brackets already present would be
  // doubled.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::optional<IpAddr> addrIP(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return std::nullopt;
  return parseIP(hp->first);
}

std::string normAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return std::string(addr);
  auto ip = parseIP(hp->first);
  if (!ip || !ip->v4 || hp->first.find(':') == std::string::npos) return std::string(addr);
  return ip->text() + ":" + hp->second;
}

bool isLAN(const IpAddr& ip) {
  const auto& b = ip.b;
  if (ip.v4) {
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;  // carrier-grade NAT
    // For 172.16/12 the mask keeps the upper four bits: 31 & 0xf0 is 16 and matches, 32 & 0xf0 is
    // 32 and does not.
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b.data(), kLoop, 16) == 0) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

bool isLAN(std::string_view ip) {
  auto p = parseIP(ip);
  // Takes an IP without a port; text that does not parse counts as not local.
  return p && isLAN(*p);
}

std::string Endpoint::text() const { return joinHostPort(ip.text(), port); }

socklen_t Endpoint::toSockaddr(sockaddr_storage& out, int family) const {
  // Fields not set below, such as the IPv6 flow label and scope id, stay 0.
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET) {
    if (!ip.v4) return 0;
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.b.data(), 4);
    return sizeof(sockaddr_in);
  }
  // A family other than AF_INET is treated as AF_INET6.
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  if (ip.v4) {
    std::memcpy(sin6->sin6_addr.s6_addr, kMapped, 12);
    std::memcpy(sin6->sin6_addr.s6_addr + 12, ip.b.data(), 4);
  } else {
    std::memcpy(sin6->sin6_addr.s6_addr, ip.b.data(), 16);
  }
  return sizeof(sockaddr_in6);
}

std::optional<Endpoint> endpointFrom(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  // The length is checked as well as the family, so a truncated address is not read past its end.
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    e.ip.v4 = true;
    std::memcpy(e.ip.b.data(), &sin->sin_addr, 4);
    e.port = ntohs(sin->sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (std::memcmp(sin6->sin6_addr.s6_addr, kMapped, 12) == 0) {
      e.ip.v4 = true;
      std::memcpy(e.ip.b.data(), sin6->sin6_addr.s6_addr + 12, 4);
    } else {
      std::memcpy(e.ip.b.data(), sin6->sin6_addr.s6_addr, 16);
    }
    e.port = ntohs(sin6->sin6_port);
    return e;
  }
  return std::nullopt;
}

std::optional<Endpoint> parseEndpoint(std::string_view s) {
  auto hp = splitHostPort(s);
  if (!hp) return std::nullopt;
  auto ip = parseIP(hp->first);
  if (!ip) return std::nullopt;
  const std::string& p = hp->second;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first character that is not a digit, so end must reach the end of the
  // text: "80x" fails. A number too large for unsigned sets ec, and 65536 fails the range test.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535) return std::nullopt;
  return Endpoint{*ip, static_cast<uint16_t>(port)};
}

}  // namespace qlm
