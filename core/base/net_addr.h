// Network address helpers: host and port texts, IP parsing (IPv4-mapped
// IPv6 addresses count as IPv4), whether an IP is a local-network address,
// and Endpoint, an IP and a port convertible to and from socket addresses.
// Pure; safe from any thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlm {

struct IpAddr {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // IPv4 in b[0..3]
  std::string text() const;
  bool operator==(const IpAddr&) const = default;
};

// Parses an IPv4 or IPv6 address; an IPv4-mapped IPv6 address becomes IPv4.
std::optional<IpAddr> parseIP(std::string_view s);

// Splits "host:port" or "[v6host]:port"; none if it does not split.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);
// "host:port", with an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, int port);

// The IP of an address text ("1.2.3.4:5", "[::1]:5"), or none.
std::optional<IpAddr> addrIP(std::string_view addr);

// An address text with an IPv4-mapped IPv6 host written as plain IPv4
// ("[::ffff:10.0.0.2]:80" becomes "10.0.0.2:80"); others unchanged.
std::string normAddr(std::string_view addr);

// Loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local
// unicast (169.254/16, fe80::/10); never 100.64.0.0/10.
bool isLAN(const IpAddr& ip);
bool isLAN(std::string_view ip);

// An IP and a port: where a datagram came from or goes to. An IPv4-mapped
// IPv6 address is held as plain IPv4 (IpAddr's rule), so two endpoints that
// name the same IPv4 address and port compare equal whatever socket family
// they arrived on.
struct Endpoint {
  IpAddr ip;
  uint16_t port = 0;

  // "1.2.3.4:80" or "[2001:db8::1]:80".
  std::string text() const;
  // For a socket of `family` (AF_INET or AF_INET6): an IPv4 endpoint given
  // to an AF_INET6 socket is written in IPv4-mapped form. Gives the length
  // to pass to sendto/connect, 0 when an IPv6 endpoint is given to an
  // AF_INET socket.
  socklen_t toSockaddr(sockaddr_storage& out, int family) const;
  bool operator==(const Endpoint&) const = default;
};

// The endpoint of a socket address (AF_INET or AF_INET6); none otherwise.
std::optional<Endpoint> endpointFrom(const sockaddr* sa, socklen_t len);
// Parses "1.2.3.4:80" or "[v6]:80" with a literal IP and a decimal port
// (0 to 65535); none otherwise.
std::optional<Endpoint> parseEndpoint(std::string_view s);

}  // namespace qlm
