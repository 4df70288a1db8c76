#include "core/wan/udp_net.h"

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/thread_group.h"
#include "core/wan/demux.h"
#include "core/wan/quic_link.h"

namespace qlm {

UdpNet::UdpNet(UdpNetOptions opt)
    : opt_(std::move(opt)), resolver_(opt_.lookup ? opt_.lookup : LookupFn(systemLookup)) {}

Result<std::unique_ptr<UdpNet>> UdpNet::start(UdpNetOptions opt) {
  if (!opt.tls) return Error("no TLS configuration");
  auto accepting = opt.tls("");
  if (!accepting) return accepting.error();
  auto sock = UdpSocket::listen(opt.port);
  if (!sock) return sock.error();

  std::unique_ptr<UdpNet> n(new UdpNet(std::move(opt)));
  n->port_ = sock->port();
  UdpNet* self = n.get();

  NatProbeOptions po;
  po.servers = n->opt_.stunServers;
  po.socketPort = n->port_;
  po.query = [self](Clock::time_point deadline, const Endpoint& server) {
    return self->stun_.stunQuery(
        deadline, server, [self](std::span<const uint8_t> d, const Endpoint& to) { return self->writeTo(d, to); });
  };
  n->probe_ = std::make_unique<NatProbe>(std::move(po), n->resolver_);

  BirthdayListeners::Options bo;
  bo.tls = n->opt_.tls;
  bo.forceRelayOnly = n->opt_.forceRelayOnly;
  bo.onLink = [self](std::shared_ptr<QuicLink> l) {
    if (self->opt_.onLink) self->opt_.onLink(std::move(l));
  };
  n->listeners_ = std::make_unique<BirthdayListeners>(std::move(bo));

  // Before the loop, whose reader hands it probes; its sessions (and so its
  // hooks' use of the loop) start only after start returns.
  n->puncher_ = std::make_unique<Puncher>(n->puncherOptions());

  UdpLoop::Options lo;
  lo.tls = std::move(accepting.value());
  lo.forceRelayOnly = n->opt_.forceRelayOnly;
  lo.onLink = [self](std::shared_ptr<QuicLink> l) {
    if (self->opt_.onLink) self->opt_.onLink(std::move(l));
  };
  n->routes_.stun = [self](std::span<const uint8_t> m, const Endpoint& f) { self->stun_.deliver(m, f); };
  n->routes_.probe = [self](std::span<const uint8_t> m, const Endpoint& f) { self->puncher_->onProbe(m, f); };
  lo.onDatagram = [self](std::span<const uint8_t> d, const Endpoint& from) { handlePacket(d, from, self->routes_); };
  auto loop = UdpLoop::start(std::move(sock.value()), std::move(lo));
  if (!loop) return loop.error();
  n->loop_ = std::move(loop.value());

  if (n->opt_.portMap) n->startPortMapper();

  if (!startThread(n->facts_, [self] { self->factsLoop(); }) ||
      !startThread(n->nat64Thread_, [self] { self->findNAT64(); })) {
    n->close();
    return Error("cannot start a thread");
  }
  return n;
}

UdpNet::~UdpNet() { close(); }

PuncherOptions UdpNet::puncherOptions() {
  PuncherOptions o;
  o.self = opt_.self;
  // Without a device ID there is nothing to punch for.
  o.forceRelayOnly = opt_.forceRelayOnly || opt_.self.empty();
  o.noBirthday = opt_.noBirthday;
  o.peerName = opt_.peerName;
  o.sendSignal = opt_.sendSignal;
  o.gather = [this](Clock::time_point deadline) { return gather(deadline); };
  o.sendDatagram = [this](std::span<const uint8_t> d, const Endpoint& to, int hops) {
    return loop_->writeTo(d, to, hops);
  };
  o.dialQuic = [this](const Endpoint& to, const std::string& peer, Clock::time_point deadline) {
    return dialQUIC(to, peer, deadline);
  };
  o.dialTcp = opt_.dialTcp;
  o.linked = opt_.linked;
  o.synth64 = [this](const IpAddr& ip) { return synth64(ip); };
  o.acceptOn = [this](std::shared_ptr<UniqueFd> sock, const std::string& peer) {
    Status st = listeners_->listen(std::move(sock), peer);
    if (st || st.error().is(kErrClosed)) return;  // listening, or stopping
    const std::string name = opt_.peerName ? opt_.peerName(peer) : "";
    logf("punch %s: no QUIC listener on the birthday socket: %s", name.empty() ? "another device" : name.c_str(),
         st.error().message().c_str());
  };
  return o;
}

void UdpNet::close() {
  stop_.fire();
  // Ends a classification under way at once, so neither the facts thread
  // nor a session's gathering waits out its STUN queries.
  stun_.close();
  // Every connection ends here, a punching session's QUIC dial in its
  // handshake too, so the puncher's dial threads return at once instead of
  // at their 8 s limit. A claim that comes later is refused and its socket
  // closed; the puncher's other hooks get kErrClosed from the loop.
  if (listeners_) listeners_->close();
  // After the STUN waits ended, so a pass under way stops at once; then the
  // router's mappings are removed (bounded).
  if (mapper_) mapper_->close();
  if (loop_) loop_->close();
  if (puncher_) puncher_->close();
  if (facts_.joinable()) facts_.join();
  if (nat64Thread_.joinable()) nat64Thread_.join();
  resolver_.close();
}

Gathered UdpNet::gather(Clock::time_point deadline) {
  std::optional<uint16_t> tcp;
  if (opt_.tcpPort) {
    const int p = opt_.tcpPort();
    if (p > 0 && p <= 65535) tcp = static_cast<uint16_t>(p);
  }
  std::optional<Endpoint> mapUDP, mapTCP;
  if (mapper_) {
    mapUDP = parseEndpoint(mapper_->external(MapProto::udp));
    mapTCP = parseEndpoint(mapper_->external(MapProto::tcp));
  }
  return qlm::gather(deadline, *probe_, port_, tcp, mapUDP, mapTCP);
}

void UdpNet::startPortMapper() {
  PortMapperOptions o = opt_.portMapper;
  o.udpPort = port_;
  o.tcpPort = opt_.tcpPort;
  o.stunPublic4 = [this](Clock::time_point deadline) { return probeNAT(deadline).public4; };
  o.onChange = [this] { notifyFacts(); };
  mapper_ = std::make_unique<PortMapper>(std::move(o));
  if (!mapper_->start()) logf("port mapping: no thread to run it");
}

std::optional<PortMapStatus> UdpNet::portMap() const {
  if (!mapper_) return std::nullopt;
  return mapper_->status();
}

void UdpNet::forgetNAT() {
  probe_->forgetNAT();
  notifyFacts();
  again_.send();
}

void UdpNet::notifyFacts() {
  if (opt_.onFacts) opt_.onFacts();
}

void UdpNet::findNAT64() {
  nat64_.findNAT64(resolver_);
  if (nat64()) notifyFacts();
}

void UdpNet::factsLoop() {
  while (!stop_.fired()) {
    if (!opt_.stunServers.empty()) {
      const NatClass before = nat().kind;
      const NatInfo now = probeNAT(Clock::now() + kNatProbeTime);
      if (now.kind != before) notifyFacts();
    }
    // A new classification after kNatRefresh, or at once after forgetNAT.
    const int woke = waitFirst({&stop_, &again_}, kNatRefresh);
    if (woke == 0) return;
    (void)again_.take();
  }
}

Status UdpNet::dialQUIC(const Endpoint& to, const std::string& peerID, Clock::time_point deadline) {
  auto cfg = opt_.tls(peerID);
  if (!cfg) return cfg.error();
  auto l = qlm::dialQUIC(*loop_, to, peerID, cfg.value(), deadline);
  if (!l) return l.error();
  if (opt_.onLink) opt_.onLink(std::move(l.value()));
  return okStatus();
}

}  // namespace qlm
