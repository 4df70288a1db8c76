// How a link reaches its peer, and the rank by which two links to one peer
// are compared. Plain values; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qlm {

struct Path {
  // How the peer is reached: on this network, directly over the internet,
  // or through a third computer. `none` only in a path nobody set.
  enum class Kind { none, lan, direct, relay };
  // What carries the link.
  enum class Net { none, tcp, quic, relay };

  Kind kind = Kind::none;
  std::string via;   // for Kind::relay: the relaying device's ID
  std::string addr;  // remote "IP:port" for Kind::lan and Kind::direct
  Net net = Net::none;

  // "relay via ID", or "kind net addr" ("lan tcp 192.168.1.20:47781").
  std::string text() const;
  bool operator==(const Path&) const = default;
};

// "lan", "direct", "relay" ("" for none), as logs and the snapshot show them.
std::string_view text(Path::Kind k);
// "tcp", "quic", "relay" ("" for none).
std::string_view text(Path::Net n);

// lan and direct rank 3, relay 2, none 0.
int rank(const Path& p);

// The path of a link over `net` to `remoteAddr`: lan for a local-network
// address, otherwise direct (also without an address).
Path pathFor(Path::Net net, std::string_view remoteAddr);

}  // namespace qlm
