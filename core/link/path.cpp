#include "core/link/path.h"

#include "core/link/addr.h"

namespace qlm {

std::string Path::String() const {
  if (Kind == "relay") return "relay via " + Via;
  return Kind + " " + Net + " " + Addr;
}

int rank(const Path& p) {
  if (p.Kind == "lan" || p.Kind == "direct") return 3;
  if (p.Kind == "relay") return 2;
  return 0;
}

Path pathFor(std::string_view net, std::string_view remoteAddr) {
  Path p;
  p.Net = std::string(net);
  p.Addr = normAddr(remoteAddr);
  auto ip = addrIP(remoteAddr);
  p.Kind = ip && isLAN(*ip) ? "lan" : "direct";
  return p;
}

}  // namespace qlm
