/*
 * Turns IP addresses and "host:port" strings into one comparable form and back, and tells whether
 * an address belongs to a local network. An IPv4 address is held in the first four bytes with v4
 * set, even when it was written as IPv4-mapped IPv6, so isLAN tests it by the IPv4 ranges. Text
 * that does not parse gives an empty optional, false or, in normAddr, the input unchanged.
 */
#include "core/link/addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace qlm {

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
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(s);
  IpAddr ip;
  if (inet_pton(AF_INET, t.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, t.c_str(), ip.b.data()) != 1) return std::nullopt;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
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
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    // For "[fe80::1]:80" close is 8, so the host is the 7 characters from 1 and the port starts at
    // 10. Neither part is checked here.
    return std::make_pair(std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2)));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // v6 needs brackets
  return std::make_pair(std::string(host), std::string(addr.substr(colon + 1)));
}

std::string joinHostPort(std::string_view host, int port) {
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
    // The mask 0xf0 keeps 172.16 to 172.31: 20 & 0xf0 is 16, but 32 & 0xf0 is 32.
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
  return p && isLAN(*p);
}

}  // namespace qlm
