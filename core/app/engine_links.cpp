// The engine's side of the link layer: it composes the peer book and the
// link table (core/link), wires the table's hooks to the folders, the
// configuration and the connection manager, and starts and stops the LAN
// listener and the connection manager.
//
// Locks: the engine's mu_ may be held while the table's or the book's
// mutex is taken, never the other way round; the hooks the table calls run
// without the table's mutex, so they may take mu_.
#include <algorithm>
#include <map>

#include "core/app/engine.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/link/connector.h"
#include "core/link/dialer.h"
#include "core/link/lan.h"
#include "core/link/lan_beacon.h"
#include "core/link/path.h"
#include "core/link/relay.h"
#include "core/link/relay_dialer.h"
#include "core/sync/folder_state.h"
#include "core/sync/sync_stream.h"
#include "core/wan/punch_dialer.h"
#include "core/wan/quic_redial.h"
#include "core/wan/udp_net.h"

namespace qlm {
namespace {

// "sync" streams one link may run at once: one pull per folder the two
// computers share (never more than the folders synced here) plus headroom.
constexpr size_t kSyncStreamsBase = 8;

}  // namespace

void Engine::initLinks() {
  std::shared_ptr<const TlsCredentials> creds;
  std::optional<Error> credsErr;
  if (auto made = TlsCredentials::make(opt_.DeviceIdentity)) {
    creds = made.value();
  } else {
    credsErr = made.error();
    logf("links unavailable: %s", made.error().message().c_str());
  }
  book_ = std::make_unique<PeerBook>(opt_.DataDir);

  LinkTableHooks h;
  h.admit = [this](const std::string& peer) { return admit(peer); };
  h.trust = [this](const std::string& id, const Ed25519Pub& pub) { return trust(id, pub); };
  h.myState = [this] { return myState(); };
  h.peerState = [this](const std::string& peer, PeerState st) { onPeerState(peer, std::move(st)); };
  h.linked = [this](const std::string& peer, const Path& path) { book_->noteLinked(peer, path); };
  h.ended = [this](const std::string& peer, bool wasCurrent) {
    if (wasCurrent) book_->noteLinkEnded(peer);
    pokeConnector();
    update();
  };
  h.changed = [this] { update(); };
  h.deviceName = [this](const std::string& id) { return book_->deviceName(id); };
  h.streamLimit = [this](const std::string& kind) {
    if (kind != "sync") return kOtherStreams;
    MutexLock lock(mu_);
    return kSyncStreamsBase + folders_.size();
  };
  table_ = std::make_unique<LinkTable>(std::move(creds), std::move(credsErr), std::move(h));
  table_->setStreamHandler("sync", [this](const std::string&, const Msg&, std::shared_ptr<Stream> s) {
    // A paused folder is answered as one not synced here.
    serveSync(*s, [this](const std::string& id) {
      std::shared_ptr<FolderState> f = folderState(id);
      return f && !f->paused() ? f : nullptr;
    });
    s->close();
  });
  initRelay();
}

void Engine::initRelay() {
  RelayHooks r;
  r.self = id();
  r.listed = [this](const std::string& id) { return book_->listed(id); };
  r.link = [this](const std::string& id) { return link(id); };
  r.links = [this] { return table_->links(); };
  r.offersRelayTo = [this](const std::string& peer, const std::string& target) {
    return book_->withRecord(peer, [&](const PeerRecord* rec) {
      if (!rec || !rec->state || !rec->state->Relay) return false;
      const std::vector<std::string>& reach = rec->state->Reach;
      return std::find(reach.begin(), reach.end(), target) != reach.end();
    });
  };
  r.deviceName = [this](const std::string& id) { return deviceName(id); };
  r.tlsConfig = [this](const std::string& expected) { return table_->tlsConfig(expected); };
  r.addLink = [this](std::shared_ptr<Link> l) { addLink(std::move(l)); };
  relay_ = std::make_unique<Relay>(std::move(r));
  // Without NoPeerRelay this computer relays for the others and takes
  // relayed links; its announcement says so (offersRelay).
  if (opt_.NoPeerRelay) return;
  table_->setLinkStreamHandler("relay",
                               [this](const std::shared_ptr<Link>& l, const Msg& open, std::shared_ptr<Stream> s) {
                                 relay_->serveRelay(*l, std::move(s), open.To);
                               });
  table_->setLinkStreamHandler("relayed",
                               [this](const std::shared_ptr<Link>& l, const Msg& open, std::shared_ptr<Stream> s) {
                                 relay_->acceptRelayed(*l, std::move(s), open.From);
                               });
}

size_t Engine::relayedPairs() { return relay_->pairsRunning(); }

bool Engine::admit(const std::string& peer) {
  {
    MutexLock lock(mu_);
    if (stopped_ || cfg_.Removed) return false;
  }
  return book_->listed(peer);
}

void Engine::setStreamHandler(const std::string& kind, StreamHandler h) {
  table_->setStreamHandler(kind, std::move(h));
}

void Engine::setAnnounceHook(std::function<void(const std::string&)> hook) { table_->setAnnounceHook(std::move(hook)); }

void Engine::addLink(std::shared_ptr<Link> l) { table_->addLink(std::move(l)); }

std::shared_ptr<Link> Engine::link(const std::string& peer) { return table_->link(peer); }

void Engine::kickAll() { table_->kickAll(); }

Status Engine::dialTCP(const std::string& addr, const std::string& expected, Duration connectTimeout) {
  return table_->dialTCP(addr, expected, connectTimeout);
}

// ---- start and stop ----

Status Engine::startLinks() {
  if (opt_.LANPort <= 0) return {};
  LanOptions lo;
  lo.ownID = id();
  lo.host = opt_.LANHost;
  lo.port = opt_.AnyPorts ? 0 : opt_.LANPort;
  lo.beaconPort = opt_.BeaconPort;
  lo.noBeacons = opt_.NoLANBeacons;
  lo.beaconInterval = opt_.BeaconInterval;
  lo.forceRelayOnly = opt_.ForceRelayOnly;
  lo.maxHandshakes = opt_.MaxHandshakes > 0 ? opt_.MaxHandshakes : kDefaultMaxHandshakes;
  lo.maxHandshakesPerAddress =
      opt_.MaxHandshakesPerAddress > 0 ? opt_.MaxHandshakesPerAddress : kDefaultMaxHandshakesPerAddress;
  LanHooks h;
  h.accountTag = [this] { return accountTag(); };
  h.onDeviceList = [this](const std::string& id) { return book_->listed(id); };
  h.linkRank = [this](const std::string& id) {
    auto l = link(id);
    return l ? rank(l->path()) : 0;
  };
  h.dial = [this](const std::string& addr, const std::string& id) { return dialTCP(addr, id, kLANConnectTimeout); };
  h.serve = [this](std::shared_ptr<FdStream> conn, HandshakeTicket& ticket) {
    table_->serveTCP(std::move(conn), ticket);
  };
  h.deviceName = [this](const std::string& id) { return deviceName(id); };
  auto lan = LanNet::start(std::move(lo), std::move(h));
  if (!lan) return lan.error();
  MutexLock lock(mu_);
  lan_ = std::shared_ptr<LanNet>(std::move(lan.value()));
  return {};
}

void Engine::startConnector() {
  ConnectorHooks h;
  h.ownID = id();
  h.dialers.push_back(std::make_shared<LanTcpDialer>(
      [this](const std::string& id) { return lanAddr(id); },
      [this](const std::string& addr, const std::string& id, Duration timeout) { return dialTCP(addr, id, timeout); },
      opt_.ForceRelayOnly));
  if (udp()) {
    QuicRedialDialer::Hooks q;
    q.lastQUIC = [this](const std::string& id) {
      return book_->withRecord(id, [](const PeerRecord* r) {
        return r ? std::make_pair(r->lastQUIC, r->linkEnded) : std::make_pair(std::string(), Clock::time_point{});
      });
    };
    q.linkRank = [this](const std::string& id) {
      auto l = link(id);
      return l ? rank(l->path()) : 0;
    };
    q.dial = [this](const Endpoint& to, const std::string& id, Clock::time_point deadline) {
      auto u = udp();
      return u ? u->dialQUIC(to, id, deadline) : Status(Error(kErrClosed));
    };
    h.dialers.push_back(std::make_shared<QuicRedialDialer>(std::move(q), opt_.ForceRelayOnly));

    PunchDialer::Hooks p;
    p.self = id();
    p.udpRunning = [this] { return udp() != nullptr; };
    p.hubUp = [this] { return getHub() != nullptr; };
    p.linkRank = [this](const std::string& id) {
      auto l = link(id);
      return l ? rank(l->path()) : 0;
    };
    p.offeredWithin = [this](const std::string& id, Duration span) {
      auto u = udp();
      return u && u->offeredWithin(id, span);
    };
    p.punch = [this](Clock::time_point deadline, const std::string& id) {
      auto u = udp();
      return u ? u->punch(deadline, id) : Status(Error(kErrClosed));
    };
    p.wait = [this](Duration span) { return !stopCh_.wait(span); };
    p.setErr = [this](const std::string& id, const std::string& text) {
      if (auto c = connector()) c->setErr(id, text);
    };
    h.dialers.push_back(std::make_shared<PunchDialer>(std::move(p), opt_.ForceRelayOnly));
  }
  RelayDialer::Hooks r;
  r.candidates = [this](const std::string& id) { return relay_->relayCandidates(id); };
  r.dial = [this](Link& via, const std::string& id) { return relay_->dialViaRelay(via, id); };
  r.linkRank = [this](const std::string& id) {
    auto l = link(id);
    return l ? rank(l->path()) : 0;
  };
  r.deviceName = [this](const std::string& id) { return deviceName(id); };
  h.dialers.push_back(std::make_shared<RelayDialer>(std::move(r), opt_.NoPeerRelay));
  h.devices = [this] { return devices(); };
  h.linkRank = [this](const std::string& id) {
    auto l = link(id);
    return l ? rank(l->path()) : 0;
  };
  h.lanAddr = [this](const std::string& id) { return lanAddr(id); };
  h.active = [this] {
    MutexLock lock(mu_);
    return !stopped_ && !cfg_.Removed;
  };
  h.fingerprint = networkFingerprint;
  h.networkChanged = [this] {
    if (auto u = udp()) u->forgetNAT();
  };
  h.notify = [this] { update(); };
  if (opt_.DirectRetry > Duration::zero()) h.directRetry = opt_.DirectRetry;
  auto c = std::shared_ptr<Connector>(Connector::start(std::move(h)));
  MutexLock lock(mu_);
  conn_ = std::move(c);
}

std::shared_ptr<Connector> Engine::connector() {
  MutexLock lock(mu_);
  return conn_;
}

void Engine::pokeConnector() {
  if (auto c = connector()) c->poke();
}

void Engine::stopLinks() {
  // From here the table takes no link and no handshake.
  table_->close();
  std::shared_ptr<LanNet> lan;
  std::shared_ptr<Connector> conn;
  {
    MutexLock lock(mu_);
    lan = lan_;
    conn = conn_;
  }
  if (lan) lan->close();
  std::shared_ptr<UdpNet> u;
  {
    MutexLock lock(mu_);
    u = udp_;
  }
  // Every QUIC connection ends with the loop.
  if (u) u->close();
  // The manager starts nothing once the engine stops; this waits for the
  // attempts under way, whose handshakes were just closed.
  if (conn) conn->close();
  // Links offered meanwhile were refused, so every link task now ends with
  // its link.
  table_->join();
  book_->close();
}

// ---- devices and trust ----

std::string Engine::deviceName(const std::string& id) { return book_->deviceName(id); }

bool Engine::trust(const std::string& id, const Ed25519Pub& pub) {
  {
    MutexLock lock(mu_);
    if (cfg_.Removed || id == this->id()) return false;
  }
  return book_->listedWithKey(id, pubText(pub));
}

void Engine::setDevices(std::vector<Device> list) {
  DeviceListChange change = book_->setDevices(std::move(list));
  // A link offered while the list changed is checked against the new list
  // once it is in the table (LinkTable::addLink), so none is missed here.
  for (const auto& l : table_->links()) {
    const bool gone = std::find(change.gone.begin(), change.gone.end(), l->peer()) != change.gone.end();
    if (!gone && book_->listed(l->peer())) continue;
    logf("closing link to %s: no longer on the account", l->peer().c_str());
    l->close();
  }
  if (auto c = connector()) {
    for (const std::string& id : change.due) c->resetPeer(id);
    c->poke();
  }
  update();
}

std::vector<Device> Engine::devices() { return book_->devices(); }

// ---- LAN ----

int Engine::lanPort() {
  MutexLock lock(mu_);
  return lan_ ? lan_->port() : 0;
}

std::string Engine::lanAddr(const std::string& id) {
  std::shared_ptr<LanNet> lan;
  {
    MutexLock lock(mu_);
    lan = lan_;
  }
  return lan ? lan->lanAddr(id) : "";
}

std::string Engine::accountTag() {
  MutexLock lock(mu_);
  return qlm::accountTag(cfg_.account ? cfg_.account->ID : "");
}

}  // namespace qlm
