// The engine's UDP subsystem: started after the LAN listener and before the
// connection manager (whose QUIC re-dial and hole punching need it), closed
// with the links. It runs the router port mapper unless NoPortMap. Its puncher reaches the rest of the engine through
// the hooks given here: signals through the hub, TCP dials, the link table.
#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/link/path.h"
#include "core/wan/udp_net.h"

namespace qlm {

void Engine::startUDP() {
  if (opt_.UDPPort < 0) return;
  UdpNetOptions o;
  o.port = opt_.AnyPorts ? 0 : static_cast<uint16_t>(opt_.UDPPort);
  o.stunServers = opt_.STUNServers.value_or(std::vector<std::string>{});
  o.forceRelayOnly = opt_.ForceRelayOnly;
  o.noBirthday = opt_.NoBirthday;
  o.tls = [this](const std::string& expected) { return table_->tlsConfig(expected); };
  o.onLink = [this](std::shared_ptr<Link> l) { addLink(std::move(l)); };
  o.onFacts = [this] { update(); };
  o.self = id();
  o.tcpPort = [this] { return lanPort(); };
  o.sendSignal = [this](const std::string& peer, const std::string& data) -> Status {
    auto hub = getHub();
    if (!hub) return Error("not connected to the service");
    return hub->send(peer, data);
  };
  o.dialTcp = [this](const std::string& addr, const std::string& peer, Duration timeout) {
    return dialTCP(addr, peer, timeout);
  };
  o.linked = [this](const std::string& peer) {
    auto l = link(peer);
    return l && rank(l->path()) > 2;
  };
  o.peerName = [this](const std::string& peer) { return deviceName(peer); };
  o.portMap = !opt_.NoPortMap;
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

void Engine::onPunchSignal(const std::string& from, const std::string& data) {
  if (auto u = udp()) {
    u->onSignal(from, data);
    return;
  }
  debugf("signal from %s dropped: no UDP socket (%zu bytes)", deviceName(from).c_str(), data.size());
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
    if (auto pm = u->portMap()) {
      n.PortMap = pm->state;
      n.PortMapDetail = pm->detail;
    }
  }
  return n;
}

}  // namespace qlm
