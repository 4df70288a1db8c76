// The engine's UDP subsystem: started after the LAN listener and before the
// connection manager (whose QUIC re-dial needs it), closed with the links.
#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/base/log.h"
#include "core/wan/udp_net.h"

namespace qlm {

void Engine::startUDP() {
  if (opt_.UDPPort < 0) return;
  UdpNetOptions o;
  o.port = opt_.AnyPorts ? 0 : static_cast<uint16_t>(opt_.UDPPort);
  o.stunServers = opt_.STUNServers.value_or(std::vector<std::string>{});
  o.forceRelayOnly = opt_.ForceRelayOnly;
  o.tls = [this](const std::string& expected) { return table_->tlsConfig(expected); };
  o.onLink = [this](std::shared_ptr<Link> l) { addLink(std::move(l)); };
  o.onFacts = [this] { update(); };
  auto u = UdpNet::start(std::move(o));
  if (!u) {
    logf("direct connections unavailable: %s", u.error().message().c_str());
    return;
  }
  std::shared_ptr<UdpNet> started(std::move(u.value()));
  {
    MutexLock lock(mu_);
    if (!stopped_) {
      udp_ = started;
      return;
    }
  }
  started->close();  // the engine stopped meanwhile
}

std::shared_ptr<UdpNet> Engine::udp() {
  MutexLock lock(mu_);
  return udp_;
}

NetworkInfo Engine::networkInfo() {
  NetworkInfo n;
  n.TCPPort = lanPort();
  if (auto u = udp()) {
    n.NAT = u->nat().kind;
    n.NAT64 = u->nat64();
    n.UDPPort = u->port();
  }
  return n;
}

}  // namespace qlm
