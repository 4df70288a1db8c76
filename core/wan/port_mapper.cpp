/*
 * Keeps one router port mapping per protocol alive from a background thread. The loop runs
 * refresh(), then sleeps until the next pass is due; a pass finds the gateway, maps the UDP and
 * optional TCP port through PCP, NAT-PMP or UPnP, and checks the outside address for a second NAT.
 * maps_, status_ and the epoch watch are shared under mu_, which is released before network
 * exchanges. close() stops the thread first and then removes what is still held.
 */
#include "core/wan/port_mapper.h"

#include <algorithm>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/wan/portmap_gateway.h"

namespace qlm {

namespace {

// A UPnP client has this long, between its calls, to take a mapping.
constexpr Duration kUpnpClientTime = 3s;
// How long the double NAT check may wait for the NAT classification.
constexpr Duration kStunCheckTime = 2500ms;
// The external TCP port asked for first: reachable through most firewalls.
constexpr uint16_t kPreferredTcpPort = 443;

int64_t monotonicSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

const char* methodName(MapMethod m) {
  switch (m) {
    case MapMethod::pcp:
      return "pcp";
    case MapMethod::natPmp:
      return "nat-pmp";
    case MapMethod::upnp:
      break;
  }
  return "upnp";
}

// What one pass learned about the gateway, so a method that did not answer
// is not asked again for the second port, and UPnP discovery runs at most
// once.
struct PortMapper::Attempt {
  IpAddr gw;
  IpAddr local;
  // Set when an exchange fails, not when the router answers with a refusal, so a refusing router
  // is still asked for the other port.
  bool pcpSilent = false;
  bool natpmpSilent = false;
  std::optional<IpAddr> natpmpExt;
  // No value means discovery has not run yet; an empty list means it ran and found nothing, and it
  // is not repeated.
  std::optional<std::vector<std::shared_ptr<UpnpClient>>> upnpClients;
  bool restarted = false;
};

PortMapper::PortMapper(PortMapperOptions opt) : opt_(std::move(opt)) {}

PortMapper::~PortMapper() { close(); }

bool PortMapper::start() {
  return startThread(thread_, [this] { loop(); });
}

// The first pass starts at once, without a delay. A true result of wait means stop_ fired, which
// ends the thread.
void PortMapper::loop() {
  while (!stop_.fired()) {
    refresh();
    if (stop_.wait(nextDelay())) return;
  }
}

// The order matters: stop_ fires so that waits end, the loop thread is joined so that no pass can
// add mappings or spawn removals, then running removals finish, and only then are the remaining
// mappings taken. mu_ is not held across the joins because those threads may need it. A second
// call, such as the destructor's after an explicit close, returns at once.
void PortMapper::close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  stop_.fire();
  if (thread_.joinable()) thread_.join();
  removals_.closeAndJoin();
  std::map<MapProto, PortMapping> held;
  {
    MutexLock lock(mu_);
    // The swap empties maps_, so external() gives "" from here on while the removals run on the
    // private copy.
    held.swap(maps_);
  }
  std::vector<std::thread> removing;
  for (const auto& [proto, m] : held) {
    std::thread t;
    // Each removal may wait for the router, so they run side by side. If no thread can be started,
    // the removal runs right here instead of being skipped.
    if (startThread(t, [this, m = m] { unmap(m); })) {
      removing.push_back(std::move(t));
    } else {
      unmap(m);
    }
  }
  for (auto& t : removing) t.join();
}

PortMapStatus PortMapper::status() const {
  MutexLock lock(mu_);
  return status_;
}

std::string PortMapper::external(MapProto proto) const {
  const auto now = opt_.now ? opt_.now() : WallClock::now();
  MutexLock lock(mu_);
  auto it = maps_.find(proto);
  // An expired mapping stays in maps_ until a pass deals with it, but is no longer reported; one
  // that expires exactly now counts as expired.
  if (it == maps_.end() || it->second.expires <= now) return "";
  return Endpoint{it->second.extIP, it->second.extPort}.text();
}

std::map<MapProto, PortMapping> PortMapper::mappings() const {
  MutexLock lock(mu_);
  return maps_;
}

std::chrono::seconds PortMapper::nextDelay() const {
  const auto now = opt_.now ? opt_.now() : WallClock::now();
  std::optional<WallClock::time_point> earliest;
  MutexLock lock(mu_);
  for (const auto& [proto, m] : maps_) {
    // The mapping that runs out first sets the time of the next pass for both protocols; with none
    // held, nextPassDelay gets an empty value.
    if (!earliest || m.expires < *earliest) earliest = m.expires;
  }
  return nextPassDelay(now, earliest);
}

bool PortMapper::noteEpoch(const IpAddr& gw, uint32_t epoch) {
  MutexLock lock(mu_);
  // An epoch means something only for the router that sent it. A new gateway therefore gets a
  // fresh watch, so that its lower count is not taken for a restart of the old one.
  if (!(epochGw_ == gw)) {
    epoch_ = EpochWatch();
    epochGw_ = gw;
  }
  return epoch_.restarted(epoch, monotonicSec());
}

// The second pass's result is ignored, which limits a refresh to two passes even if a restart is
// noticed again. onChange runs without mu_ held, so it may call status() or external().
void PortMapper::refresh() {
  const PortMapStatus before = status();
  // A router that restarted forgot the mappings of this pass made before
  // it was noticed: one more pass makes them all again.
  if (pass() && !stop_.fired()) {
    logf("port mapping: the router restarted; mapping again");
    (void)pass();
  }
  if (opt_.onChange && !(status() == before)) opt_.onChange();
}

// Returns true when a reply showed that the router restarted, not whether a mapping was made;
// success is visible in maps_ and status_.
bool PortMapper::pass() {
  const auto gw = opt_.gateway ? opt_.gateway() : defaultGateway();
  if (!gw) {
    MutexLock lock(mu_);
    status_ = {PortMapState::noGateway, ""};
    return false;
  }
  const auto local = opt_.localIP ? opt_.localIP(*gw) : localIPToward(*gw, opt_.serverPort);
  // Without a local address toward the gateway nothing can be requested, and the status and held
  // mappings stay as they are.
  if (!local) return false;

  std::vector<std::pair<MapProto, uint16_t>> wanted = {{MapProto::udp, opt_.udpPort}};
  if (opt_.tcpPort) {
    const int p = opt_.tcpPort();
    // The range check protects the cast: 65536 would wrap to port 0. Zero or a negative value
    // leaves TCP out.
    if (p > 0 && p <= 65535) wanted.emplace_back(MapProto::tcp, static_cast<uint16_t>(p));
  }

  Attempt a{*gw, *local};
  std::optional<MapMethod> passMethod;
  for (const auto& [proto, intPort] : wanted) {
    if (stop_.fired()) return false;
    std::optional<PortMapping> existing;
    {
      MutexLock lock(mu_);
      if (auto it = maps_.find(proto); it != maps_.end()) existing = it->second;
    }
    // A renewal asks for the external port it already has. A new mapping for TCP port 8443 asks
    // for 443 first, one for UDP port 5000 asks for 5000.
    uint16_t ext = existing ? existing->extPort : (proto == MapProto::tcp ? kPreferredTcpPort : intPort);
    auto r = mapPort(a, proto, intPort, ext, existing);
    // When 443 cannot be had, the internal port is tried, so TCP 8443 asks for 443 and then 8443.
    // An internal port of 443 would only repeat the same request.
    if (!r && proto == MapProto::tcp && ext == kPreferredTcpPort && intPort != ext) {
      r = mapPort(a, proto, intPort, intPort, existing);
    }
    if (!r) {
      debugf("port mapping: %s %d: %s", protoName(proto), intPort, r.error().message().c_str());
      MutexLock lock(mu_);
      // external() must not go on reporting a mapping that could not be made or renewed.
      maps_.erase(proto);
      continue;
    }
    if (!usableExternal(r->extIP)) {
      // The router's outside is another NAT's inside: nobody outside can
      // reach this mapping, nor the others made through this router.
      const std::string detail = strf("%s gave %s", methodName(r->method), r->extIP.text().c_str());
      logf("port mapping: double NAT (%s)", detail.c_str());
      // Removal talks to the router, so it comes before the lock.
      unmap(*r);
      MutexLock lock(mu_);
      status_ = {PortMapState::doubleNat, detail};
      maps_.clear();
      return a.restarted;
    }
    // Plain renewals are not logged, only a new mapping or a changed external address or port.
    if (!existing || !(existing->extIP == r->extIP) || existing->extPort != r->extPort) {
      logf("port mapping: %s %d -> %s:%d via %s", protoName(proto), intPort, r->extIP.text().c_str(), r->extPort,
           methodName(r->method));
    }
    MutexLock lock(mu_);
    maps_[proto] = std::move(r.value());
    // Read from the map because r has been moved from. With two mappings, the last successful one
    // names the method in the status.
    passMethod = maps_[proto].method;
  }

  bool held = false;
  {
    MutexLock lock(mu_);
    // Copied out so that the STUN question, which may take up to 2.5 s, runs without mu_.
    held = !maps_.empty();
  }
  // The router may itself sit behind a NAT that leaves its outside address
  // public-looking: STUN shows what the internet really sees.
  if (held && opt_.stunPublic4 && !stop_.fired()) {
    const auto pub = parseIP(opt_.stunPublic4(Clock::now() + kStunCheckTime));
    // An answer that is not an IPv4 address proves nothing, so the mappings are kept.
    if (pub && pub->v4) {
      // Mappings are collected under the lock and removed from the router after it is released.
      std::vector<PortMapping> dropped;
      {
        MutexLock lock(mu_);
        for (auto it = maps_.begin(); it != maps_.end();) {
          if (it->second.extIP == *pub) {
            ++it;
            continue;
          }
          status_ = {PortMapState::doubleNat,
                     strf("router says %s, STUN sees %s", it->second.extIP.text().c_str(), pub->text().c_str())};
          dropped.push_back(std::move(it->second));
          it = maps_.erase(it);
        }
      }
      for (auto& m : dropped) {
        logf("port mapping: double NAT (router says %s, STUN sees %s)", m.extIP.text().c_str(), pub->text().c_str());
        // The lambda copies m because dropped is gone before the removal may have run. If the
        // group does not take the task, the removal runs on this thread.
        if (!removals_.spawn([this, m] { unmap(m); })) unmap(m);
      }
    }
  }

  MutexLock lock(mu_);
  // If the STUN check dropped the last mapping, maps_ is empty and the double NAT status set above
  // survives.
  if (passMethod && !maps_.empty()) {
    switch (*passMethod) {
      case MapMethod::pcp:
        status_ = {PortMapState::pcp, ""};
        break;
      case MapMethod::natPmp:
        status_ = {PortMapState::natPmp, ""};
        break;
      case MapMethod::upnp:
        status_ = {PortMapState::upnp, ""};
        break;
    }
  } else if (!passMethod && maps_.empty() && status_.state == PortMapState::notTried) {
    status_ = {PortMapState::noMapping, ""};
  }
  return a.restarted;
}

// Gives the first success. Failures of PCP and NAT-PMP go only to the debug log, so the error a
// caller sees comes from UPnP.
Result<PortMapping> PortMapper::mapPort(Attempt& a, MapProto proto, uint16_t intPort, uint16_t extPort,
                                        const std::optional<PortMapping>& existing) {
  // A renewal goes to the method that made the mapping; only UPnP, the last
  // resort, is tried after a renewal by another method failed.
  if (!existing || existing->method == MapMethod::pcp) {
    auto r = tryPcp(a, proto, intPort, extPort, existing);
    if (r) return r;
    debugf("port mapping: %s", r.error().message().c_str());
  }
  if (!existing || existing->method == MapMethod::natPmp) {
    auto r = tryNatpmp(a, proto, intPort, extPort);
    if (r) return r;
    debugf("port mapping: %s", r.error().message().c_str());
  }
  return tryUpnp(a, proto, intPort, extPort, existing);
}

Result<PortMapping> PortMapper::tryPcp(Attempt& a, MapProto proto, uint16_t intPort, uint16_t extPort,
                                       const std::optional<PortMapping>& existing) {
  if (a.pcpSilent) return Error("pcp: no reply");
  PcpNonce nonce;
  if (existing && existing->method == MapMethod::pcp) {
    // PCP ties a mapping to its nonce: a renewal or removal with another one would not be accepted
    // for it. The nonce is therefore kept in the mapping and reused here and in unmap().
    nonce = existing->nonce;
  } else {
    randomBytes(nonce);
  }
  const auto req = pcpMapRequest(kPortMapLifetime, a.local, nonce, proto, intPort, extPort);
  auto reply = exchange(Endpoint{a.gw, opt_.serverPort}, req, &stop_);
  if (!reply) {
    a.pcpSilent = true;
    return Error::wrap("pcp", reply.error());
  }
  auto w = parsePcpMap(reply.value(), nonce);
  if (!w) return w.error();
  if (noteEpoch(a.gw, w->epoch)) a.restarted = true;
  PortMapping m;
  m.proto = proto;
  m.method = MapMethod::pcp;
  m.intPort = intPort;
  m.extIP = w->extIP;
  // The router may grant another port or a shorter lifetime than requested, so both are taken from
  // the reply.
  m.extPort = w->extPort;
  m.expires = (opt_.now ? opt_.now() : WallClock::now()) + std::chrono::seconds(w->lifetime);
  m.gw = a.gw;
  m.nonce = nonce;
  return m;
}

Result<PortMapping> PortMapper::tryNatpmp(Attempt& a, MapProto proto, uint16_t intPort, uint16_t extPort) {
  if (a.natpmpSilent) return Error("nat-pmp: no reply");
  const Endpoint server{a.gw, opt_.serverPort};
  // The NAT-PMP mapping reply carries no external address, so it is asked for separately, once per
  // pass, and reused for the second port.
  if (!a.natpmpExt) {
    auto reply = exchange(server, natpmpAddrRequest(), &stop_);
    if (!reply) {
      a.natpmpSilent = true;
      return Error::wrap("nat-pmp", reply.error());
    }
    auto addr = parseNatpmpAddr(reply.value());
    if (!addr) return addr.error();
    if (noteEpoch(a.gw, addr->epoch)) a.restarted = true;
    a.natpmpExt = addr->ip;
  }
  auto reply = exchange(server, natpmpMapRequest(proto, intPort, extPort, kPortMapLifetime), &stop_);
  if (!reply) return Error::wrap("nat-pmp", reply.error());
  auto w = parseNatpmpMap(reply.value(), proto);
  if (!w) return w.error();
  if (noteEpoch(a.gw, w->epoch)) a.restarted = true;
  PortMapping m;
  m.proto = proto;
  m.method = MapMethod::natPmp;
  m.intPort = intPort;
  m.extIP = *a.natpmpExt;
  m.extPort = w->extPort;
  m.expires = (opt_.now ? opt_.now() : WallClock::now()) + std::chrono::seconds(w->lifetime);
  m.gw = a.gw;
  return m;
}

Result<PortMapping> PortMapper::tryUpnp(Attempt& a, MapProto proto, uint16_t intPort, uint16_t extPort,
                                        const std::optional<PortMapping>& existing) {
  std::vector<std::shared_ptr<UpnpClient>> clients;
  if (existing && existing->method == MapMethod::upnp && existing->upnp) {
    // A renewal goes straight to the client that made the mapping and needs no discovery.
    clients.push_back(existing->upnp);
  } else {
    if (!a.upnpClients && !stop_.fired()) {
      a.upnpClients = opt_.discoverUpnp ? opt_.discoverUpnp(a.gw) : discoverUpnp(a.gw);
    }
    if (a.upnpClients) clients = *a.upnpClients;
  }
  std::optional<Error> last;
  for (const auto& c : clients) {
    if (stop_.fired()) break;
    const auto deadline = Clock::now() + kUpnpClientTime;
    auto ipText = c->externalIP();
    if (!ipText) continue;
    auto ip = parseIP(ipText.value());
    // The time is checked between the calls and does not interrupt externalIP(); a client that
    // needed 3 s or more for it is passed over before any mapping is requested.
    if (!ip || Clock::now() >= deadline) continue;
    // A refused lease is a refusal: a lease without end (0) would outlive
    // this computer on the network, forwarding to whoever takes its
    // address next.
    auto st = c->addPortMapping(proto, extPort, intPort, a.local, kPortMapLifetime);
    if (!st.ok()) {
      last = st.error();
      continue;
    }
    PortMapping m;
    m.proto = proto;
    m.method = MapMethod::upnp;
    m.intPort = intPort;
    m.extIP = *ip;
    // The UPnP request names the external port and is either accepted or refused, so the requested
    // port is recorded.
    m.extPort = extPort;
    m.expires = (opt_.now ? opt_.now() : WallClock::now()) + std::chrono::seconds(kPortMapLifetime);
    m.gw = a.gw;
    m.upnp = c;
    return m;
  }
  // A refusal says more than the general error, which remains for no clients or none that gave a
  // usable address.
  if (last) return *last;
  return Error("upnp: no gateway");
}

// Best effort: results are ignored and nothing is retried. No stop signal goes to the exchanges,
// since close() calls this after stop_ has fired. It can block, so callers must not hold mu_.
void PortMapper::unmap(const PortMapping& m) {
  switch (m.method) {
    case MapMethod::pcp: {
      // The local address is looked up again because the PCP request contains it; lifetime 0 asks
      // for deletion.
      const auto local = opt_.localIP ? opt_.localIP(m.gw) : localIPToward(m.gw, opt_.serverPort);
      if (!local) return;
      (void)exchange(Endpoint{m.gw, opt_.serverPort}, pcpMapRequest(0, *local, m.nonce, m.proto, m.intPort, m.extPort));
      return;
    }
    // In NAT-PMP, lifetime 0 with external port 0 deletes the mapping of the given internal port.
    case MapMethod::natPmp:
      (void)exchange(Endpoint{m.gw, opt_.serverPort}, natpmpMapRequest(m.proto, m.intPort, 0, 0));
      return;
    case MapMethod::upnp:
      if (m.upnp) (void)m.upnp->deletePortMapping(m.proto, m.extPort);
      return;
  }
}

}  // namespace qlm
