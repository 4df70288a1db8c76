/*
 * Gives links their words and ranks, and builds the path of a link that goes straight to its peer.
 * pathFor picks the kind from the address alone and yields only lan or direct, while rank and the
 * text functions take every kind.
 */
#include "core/link/path.h"

#include "core/base/net_addr.h"

namespace qlm {

std::string_view text(Path::Kind k) {
  switch (k) {
    case Path::Kind::lan:
      return "lan";
    case Path::Kind::direct:
      return "direct";
    case Path::Kind::relay:
      return "relay";
    case Path::Kind::none:
      break;
  }
  return "";
}

std::string_view text(Path::Net n) {
  switch (n) {
    case Path::Net::tcp:
      return "tcp";
    case Path::Net::quic:
      return "quic";
    case Path::Net::relay:
      return "relay";
    case Path::Net::none:
      break;
  }
  return "";
}

std::string Path::text() const {
  if (kind == Kind::relay) return "relay via " + via;
  return std::string(qlm::text(kind)) + " " + std::string(qlm::text(net)) + " " + addr;
}

int rank(const Path& p) {
  switch (p.kind) {
    case Path::Kind::lan:
    case Path::Kind::direct:
      return 3;
    case Path::Kind::relay:
      return 2;
    case Path::Kind::none:
      break;
  }
  return 0;
}

Path pathFor(Path::Net net, std::string_view remoteAddr) {
  Path p;
  p.net = net;
  p.addr = normAddr(remoteAddr);
  // An address that gives no IP leaves `ip` empty; the test then stops before dereferencing it and
  // the kind is direct.
  auto ip = addrIP(remoteAddr);
  p.kind = ip && isLAN(*ip) ? Path::Kind::lan : Path::Kind::direct;
  return p;
}

}  // namespace qlm
