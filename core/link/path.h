// How a link reaches its peer, and the rank by which two links to one peer
// are compared. Plain values; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qlm {

struct Path {
  std::string Kind;  // "lan", "direct" or "relay"
  std::string Via;   // for "relay": the relaying device's ID
  std::string Addr;  // remote "IP:port" for "lan" and "direct"
  std::string Net;   // "tcp", "quic" or "relay"

  // "relay via ID", or "kind net addr" ("lan tcp 192.168.1.20:47781").
  std::string String() const;
  bool operator==(const Path&) const = default;
};

// "lan" and "direct" rank 3, "relay" 2, anything else 0.
int rank(const Path& p);

// The path of a link over `net` to `remoteAddr`: "lan" for a local-network
// address, otherwise "direct" (also without an address).
Path pathFor(std::string_view net, std::string_view remoteAddr);

}  // namespace qlm
