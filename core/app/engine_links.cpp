// The link table: which link to each peer is kept, the three tasks every
// admitted link runs (stream acceptor, control-stream sender, end watcher),
// dispatch of incoming streams by kind, the device list and trust, and the
// TCP dialling and accepting that the LAN listener uses.
//
// Locks: the engine's mu_ guards links_, devices_ and peers_; it is never
// held while a link is dialled, pinged, opened, written or closed.
// handshakeMu_ and the LAN lock are never held together with mu_.
#include <algorithm>
#include <map>
#include <mutex>

#include "core/app/engine.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/link/connector.h"
#include "core/link/lan.h"
#include "core/link/lan_beacon.h"
#include "core/link/mux_link.h"
#include "core/link/path.h"
#include "core/sync/folder_state.h"
#include "core/sync/sync_stream.h"

namespace qlm {
namespace {

constexpr Duration kOldLinkPing = std::chrono::seconds(3);
constexpr Duration kOpenReadDeadline = std::chrono::seconds(20);
constexpr Duration kCtlReadDeadline = std::chrono::seconds(90);
constexpr Duration kPongWriteDeadline = std::chrono::seconds(5);
constexpr Duration kCtlOpenTimeout = std::chrono::seconds(20);
constexpr Duration kCtlWriteDeadline = std::chrono::seconds(20);
constexpr Duration kStateResend = std::chrono::seconds(30);
constexpr Duration kKickPause = std::chrono::milliseconds(150);
constexpr Duration kRetireGrace = std::chrono::seconds(2);
constexpr const char* kAnotherDevice = "another device";

}  // namespace

void Engine::initLinks() {
  auto creds = TlsCredentials::make(opt_.Identity);
  if (creds) {
    creds_ = creds.value();
  } else {
    credsErr_ = creds.error();
    logf("links unavailable: %s", creds.error().message().c_str());
  }
  MutexLock lock(mu_);
  handlers_["sync"] = [this](const std::string&, const Msg&, std::shared_ptr<Stream> s) {
    serveSync(*s, [this](const std::string& id) { return folderState(id); });
    s->close();
  };
}

void Engine::setStreamHandler(const std::string& kind, StreamHandler h) {
  {
    MutexLock lock(mu_);
    if (h) {
      handlers_[kind] = std::move(h);
    } else {
      handlers_.erase(kind);
    }
  }
  // Whether this computer relays is part of its announcement: every peer
  // hears of the change.
  if (kind == "relay") kickAll();
}

void Engine::setAnnounceHook(std::function<void(const std::string&)> hook) {
  MutexLock lock(mu_);
  announceHook_ = std::move(hook);
}

// ---- start and stop ----

Status Engine::startLinks() {
  if (opt_.LANPort <= 0) return {};
  LanOptions lo;
  lo.ownID = ID();
  lo.host = opt_.LANHost;
  lo.port = opt_.AnyPorts ? 0 : opt_.LANPort;
  lo.beaconPort = opt_.BeaconPort;
  lo.noBeacons = opt_.NoLANBeacons;
  lo.forceRelayOnly = opt_.ForceRelayOnly;
  lo.maxHandshakes = opt_.MaxHandshakes > 0 ? opt_.MaxHandshakes : kDefaultMaxHandshakes;
  lo.maxHandshakesPerAddress =
      opt_.MaxHandshakesPerAddress > 0 ? opt_.MaxHandshakesPerAddress : kDefaultMaxHandshakesPerAddress;
  LanHooks h;
  h.accountTag = [this] { return accountTag(); };
  h.onDeviceList = [this](const std::string& id) {
    MutexLock lock(mu_);
    return devices_.count(id) != 0;
  };
  h.linkRank = [this](const std::string& id) {
    auto l = link(id);
    return l ? rank(l->path()) : 0;
  };
  h.dial = [this](const std::string& addr, const std::string& id) {
    return dialTCP(addr, id, kLANConnectTimeout);
  };
  h.serve = [this](std::shared_ptr<FdStream> conn, HandshakeTicket& ticket) {
    serveTCP(std::move(conn), ticket);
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
  h.ownID = ID();
  h.devices = [this] { return Devices(); };
  h.linkRank = [this](const std::string& id) {
    auto l = link(id);
    return l ? rank(l->path()) : 0;
  };
  h.lanAddr = [this](const std::string& id) { return lanAddr(id); };
  h.dialers.push_back(std::make_shared<LanTcpDialer>(
      [this](const std::string& id) { return lanAddr(id); },
      [this](const std::string& addr, const std::string& id, Duration timeout) { return dialTCP(addr, id, timeout); },
      opt_.ForceRelayOnly));
  h.active = [this] {
    MutexLock lock(mu_);
    return !stopped_ && !cfg_.Removed;
  };
  h.fingerprint = networkFingerprint;
  h.notify = [this] { update(); };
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

std::vector<std::shared_ptr<Link>> Engine::linksLocked() {
  std::vector<std::shared_ptr<Link>> out;
  for (const auto& [peer, info] : links_) out.push_back(info->link);
  return out;
}

void Engine::stopLinks(const std::vector<std::shared_ptr<Link>>& links) {
  for (const auto& l : links) l->close();
  {
    MutexLock lock(handshakeMu_);
    handshakesClosed_ = true;
    for (const auto& s : handshakes_) s->close();
  }
  std::shared_ptr<LanNet> lan;
  std::shared_ptr<Connector> conn;
  {
    MutexLock lock(mu_);
    lan = lan_;
    conn = conn_;
  }
  if (lan) lan->close();
  // The manager starts nothing once the engine stops; this waits for the
  // attempts under way, whose handshakes were just closed.
  if (conn) conn->close();
  // Links admitted meanwhile were refused (the engine is stopping), so
  // every link task now ends with its link.
  linkThreads_.closeAndJoin();
  std::unique_ptr<Timer> timer;
  {
    MutexLock lock(saveMu_);
    saveStopped_ = true;
    timer = std::move(saveTimer_);
  }
  timer.reset();  // waits for a save under way
  // An engine that changed nothing leaves the file as it found it (a cache
  // it could not read is not replaced by an empty one).
  saveCacheIfChanged();
}

// ---- the table ----

std::shared_ptr<Engine::LinkInfo> Engine::linkInfo(const std::string& peer) {
  MutexLock lock(mu_);
  auto it = links_.find(peer);
  return it == links_.end() ? nullptr : it->second;
}

std::shared_ptr<Link> Engine::link(const std::string& peer) {
  auto info = linkInfo(peer);
  return info ? info->link : nullptr;
}

void Engine::addLink(std::shared_ptr<Link> l) {
  const std::string peer = l->peer();
  if (auto old = linkInfo(peer); old && !better(*l, *old->link)) {
    // The new link loses to the old one, unless the old one is dead.
    if (!pingLink(*old->link, kOldLinkPing)) {
      logf("old link to %s did not answer; replacing it", deviceName(peer).c_str());
      old->link->close();
      linkGone(old);
    }
  }
  auto info = std::make_shared<LinkInfo>(
      LinkInfo{l, std::make_shared<Wakeup>(), std::chrono::system_clock::now()});
  std::shared_ptr<LinkInfo> replaced;
  std::string name;
  {
    MutexLock lock(mu_);
    if (stopped_ || devices_.count(peer) == 0 || cfg_.Removed) {
      lock.unlock();
      l->close();
      return;
    }
    auto it = links_.find(peer);
    if (it != links_.end() && (it->second->link == l || !better(*l, *it->second->link))) {
      const bool again = it->second->link == l;
      lock.unlock();
      if (!again) retire(l);
      return;
    }
    if (it != links_.end()) replaced = it->second;
    links_[peer] = info;
    ++stateVer_;
    PeerRecord& rec = peers_[peer];
    rec.fails = 0;
    rec.failUntil = {};
    rec.lastLink = Clock::now();
    if (l->path().Net == "quic" && !l->path().Addr.empty()) rec.lastQUIC = l->path().Addr;
    name = deviceNameLocked(peer);
  }
  // The replaced link ends quietly: linkGone no longer finds it in the table.
  if (replaced) retire(replaced->link);
  logf("linked to %s (%s)", name.c_str(), l->path().String().c_str());
  bool started = linkThreads_.spawn([this, info] { acceptStreams(info); }) &&
                 linkThreads_.spawn([this, info] { runControl(info); }) &&
                 linkThreads_.spawn([this, info] {
                   info->link->done().wait();
                   linkGone(info);
                 });
  if (!started) {
    // The engine is stopping, or the system gave no thread (logged once):
    // the link is closed and the peer dials again.
    l->close();
    linkGone(info);
    return;
  }
  kickAll();
  update();
}

// When both computers dial at once, each end chooses the same link of
// the two, but not at the same moment. Closing the loser at once could end
// it on the other end while that end still holds it, which then reports a
// closed link and is briefly without one. So the loser is closed once the
// other end has closed it too, or after a short grace.
void Engine::retire(std::shared_ptr<Link> l) {
  bool spawned = linkThreads_.spawn([this, l] {
    (void)waitFirst({&l->done(), &stopCh_}, kRetireGrace);
    l->close();
  });
  if (!spawned) l->close();
}

void Engine::linkGone(const std::shared_ptr<LinkInfo>& info) {
  const std::string peer = info->link->peer();
  bool removed = false;
  std::string name;
  {
    MutexLock lock(mu_);
    auto it = links_.find(peer);
    if (it != links_.end() && it->second == info) {
      links_.erase(it);
      ++stateVer_;
      if (auto rec = peers_.find(peer); rec != peers_.end()) rec->second.linkEnded = Clock::now();
      name = deviceNameLocked(peer);
      removed = true;
    }
  }
  if (removed) logf("link to %s closed (%s)", name.c_str(), info->link->path().String().c_str());
  kickAll();
  pokeConnector();
  update();
}

void Engine::kickAll() {
  std::vector<std::shared_ptr<Wakeup>> kicks;
  {
    MutexLock lock(mu_);
    for (const auto& [peer, info] : links_) kicks.push_back(info->kick);
  }
  for (const auto& k : kicks) k->send();
}

Status Engine::pingLink(Link& l, Duration timeout) {
  auto s = l.open(timeout);
  if (!s) return s.error();
  s.value()->setDeadline(Clock::now() + timeout);
  Status st = writeMsg(*s.value(), openMsg("ping"));
  if (st) {
    auto m = readMsg(*s.value());
    if (!m) {
      st = m.error();
    } else if (m->T != "pong") {
      st = Error("bad pong");
    }
  }
  s.value()->close();
  return st;
}

// ---- the three tasks of a link ----

// Streams one link may run at once, by kind. A well-behaved peer holds one
// control stream, a ping now and then, and at most one pull per folder the
// two computers share (never more than the folders synced here); the rest
// is headroom. Each running stream holds a thread.
constexpr size_t kOpeningStreams = 16;  // awaiting their opening message
constexpr size_t kCtlStreams = 2;
constexpr size_t kPingStreams = 4;
constexpr size_t kSyncStreamsBase = 8;  // plus one per folder synced here
constexpr size_t kOtherStreams = 8;     // per kind with a handler

// The streams of one link that hold a thread, counted by kind ("" for those
// awaiting their opening message). A refusal is logged once per episode: an
// episode of a kind ends once half its slots or fewer are taken.
class StreamQuota {
 public:
  explicit StreamQuota(std::string peerName) : peerName_(std::move(peerName)) {}

  bool take(const std::string& kind, size_t limit) EXCLUDES(mu_) {
    bool log = false;
    size_t used = 0;
    {
      MutexLock lock(mu_);
      Count& c = counts_[kind];
      if (c.used < limit) {
        ++c.used;
        return true;
      }
      if (!c.refusing) log = c.refusing = true;
      c.limit = limit;
      used = c.used;
    }
    if (log) {
      logf("link to %s: refusing %s streams: %zu running", peerName_.c_str(),
           kind.empty() ? "new" : goQuote(kind).c_str(), used);
    }
    return false;
  }

  void give(const std::string& kind) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    Count& c = counts_[kind];
    if (c.used > 0) --c.used;
    if (c.refusing && c.used <= c.limit / 2) c.refusing = false;
  }

  // Holds one slot until destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<StreamQuota> q, std::string kind) : q_(std::move(q)), kind_(std::move(kind)) {}
    Slot(Slot&& o) noexcept : q_(std::move(o.q_)), kind_(std::move(o.kind_)) {}
    Slot& operator=(Slot&& o) noexcept {
      release();
      q_ = std::move(o.q_);
      kind_ = std::move(o.kind_);
      return *this;
    }
    ~Slot() { release(); }
    void release() {
      if (q_) q_->give(kind_);
      q_.reset();
    }

   private:
    std::shared_ptr<StreamQuota> q_;
    std::string kind_;
  };

 private:
  struct Count {
    size_t used = 0;
    size_t limit = 0;
    bool refusing = false;
  };
  const std::string peerName_;
  Mutex mu_;
  std::map<std::string, Count> counts_ GUARDED_BY(mu_);
};

size_t Engine::streamLimit(const std::string& kind) {
  if (kind == "ctl") return kCtlStreams;
  if (kind == "ping") return kPingStreams;
  MutexLock lock(mu_);
  if (kind == "sync") return kSyncStreamsBase + folders_.size();
  return kOtherStreams;
}

void Engine::acceptStreams(std::shared_ptr<LinkInfo> info) {
  auto quota = std::make_shared<StreamQuota>(deviceName(info->link->peer()));
  for (;;) {
    auto s = info->link->accept();
    if (!s) {
      info->link->close();
      return;
    }
    std::shared_ptr<Stream> stream(std::move(s.value()));
    // A stream beyond the bound is closed at once, without a thread.
    if (!quota->take("", kOpeningStreams)) {
      stream->close();
      continue;
    }
    std::shared_ptr<Link> l = info->link;
    if (linkThreads_.spawn([this, l, stream, quota] { handleStream(l, stream, quota); })) continue;
    quota->give("");
    if (linkThreads_.closed()) return;
    stream->close();  // no thread to be had (logged once): this stream is refused, the link stays
  }
}

void Engine::handleStream(std::shared_ptr<Link> l, std::shared_ptr<Stream> s,
                          std::shared_ptr<StreamQuota> quota) {
  StreamQuota::Slot slot(quota, "");
  s->setReadDeadline(Clock::now() + kOpenReadDeadline);
  auto open = readMsg(*s, kOpenMsgLimits);
  if (!open || open->T != "open") {
    s->close();
    return;
  }
  s->setReadDeadline(kNoDeadline);
  const std::string kind = open->Kind;
  StreamHandler h;
  if (kind != "ctl" && kind != "ping") {
    MutexLock lock(mu_);
    if (auto it = handlers_.find(kind); it != handlers_.end()) h = it->second;
  }
  if (kind != "ctl" && kind != "ping" && !h) {
    s->close();  // an unknown kind gets no answer
    return;
  }
  // The opening slot is exchanged for one of the stream's kind.
  slot.release();
  if (!quota->take(kind, streamLimit(kind))) {
    s->close();
    return;
  }
  slot = StreamQuota::Slot(quota, kind);
  if (kind == "ctl") {
    for (;;) {
      s->setReadDeadline(Clock::now() + kCtlReadDeadline);
      auto m = readMsg(*s, kCtlMsgLimits);
      if (!m) break;  // the link itself stays up
      if (m->T == "state" && m->State) onPeerState(l->peer(), std::move(*m->State));
    }
    s->close();
    return;
  }
  if (kind == "ping") {
    s->setWriteDeadline(Clock::now() + kPongWriteDeadline);
    Msg pong;
    pong.T = "pong";
    (void)writeMsg(*s, pong);
    s->close();
    return;
  }
  h(l->peer(), open.value(), std::move(s));
}

void Engine::runControl(std::shared_ptr<LinkInfo> info) {
  Link& l = *info->link;
  auto opened = l.open(kCtlOpenTimeout);
  if (!opened) {
    l.close();
    return;
  }
  Stream& s = *opened.value();
  s.setWriteDeadline(Clock::now() + kCtlWriteDeadline);
  if (!writeMsg(s, openMsg("ctl"))) {
    l.close();
    return;
  }
  std::string last;
  Clock::time_point resend = Clock::now() + kStateResend;
  for (;;) {
    Msg m;
    m.T = "state";
    m.State = myState();
    std::string enc = encodePeerState(*m.State);
    if (enc != last) {
      s.setWriteDeadline(Clock::now() + kCtlWriteDeadline);
      if (!writeMsg(s, m)) {
        l.close();
        return;
      }
      last = std::move(enc);
    }
    Duration wait = resend - Clock::now();
    int w = waitFirst({info->kick.get(), &l.done()}, std::max(wait, Duration::zero()));
    if (l.done().fired()) break;
    if (w < 0) {
      // Every 30 s the state goes out even when unchanged.
      last.clear();
      resend = Clock::now() + kStateResend;
      continue;
    }
    info->kick->take();
    // Kicks within the pause collapse into this one.
    if (l.done().wait(kKickPause)) break;
    info->kick->take();
  }
  s.close();
}

// ---- devices and trust ----

std::string Engine::deviceNameLocked(const std::string& id) {
  if (auto d = devices_.find(id); d != devices_.end() && !d->second.Name.empty()) return d->second.Name;
  if (auto p = peers_.find(id); p != peers_.end() && p->second.state && !p->second.state->Name.empty()) {
    return p->second.state->Name;
  }
  return kAnotherDevice;
}

std::string Engine::deviceName(const std::string& id) {
  MutexLock lock(mu_);
  return deviceNameLocked(id);
}

bool Engine::trust(const std::string& id, const Ed25519Pub& pub) {
  MutexLock lock(mu_);
  if (cfg_.Removed || id == ID()) return false;
  auto d = devices_.find(id);
  return d != devices_.end() && d->second.Pub == PubText(pub);
}

TrustFunc Engine::trustFunc() {
  return [this](const std::string& id, const Ed25519Pub& pub) { return trust(id, pub); };
}

void Engine::SetDevices(std::vector<Device> list) {
  std::map<std::string, Device> table;
  for (Device& d : list) {
    if (validDevice(d)) table[d.ID] = std::move(d);
  }
  std::vector<std::shared_ptr<Link>> gone;
  std::vector<std::string> due;  // came online or onto this network
  {
    MutexLock lock(mu_);
    for (const auto& [id, d] : table) {
      auto before = devices_.find(id);
      const bool wasOnline = before != devices_.end() && before->second.Online;
      const bool wasNear = before != devices_.end() && before->second.SameNetwork;
      if ((d.Online && !wasOnline) || (d.SameNetwork && !wasNear)) due.push_back(id);
    }
    for (const auto& [peer, info] : links_) {
      auto now = table.find(peer);
      auto before = devices_.find(peer);
      if (now == table.end() || before == devices_.end() || now->second.Pub != before->second.Pub) {
        gone.push_back(info->link);
      }
    }
    for (auto it = peers_.begin(); it != peers_.end();) {
      it = table.count(it->first) ? std::next(it) : peers_.erase(it);
    }
    devices_ = std::move(table);
  }
  for (const auto& l : gone) {
    logf("closing link to %s: no longer on the account", l->peer().c_str());
    l->close();
  }
  if (auto c = connector()) {
    for (const std::string& id : due) c->resetPeer(id);
    c->poke();
  }
  scheduleSave();
  update();
}

std::vector<Device> Engine::Devices() {
  std::vector<Device> out;
  {
    MutexLock lock(mu_);
    for (const auto& [id, d] : devices_) out.push_back(d);
  }
  sortDevicesByName(out);
  return out;
}

// ---- TCP links ----

Result<std::shared_ptr<Link>> Engine::handshake(std::shared_ptr<FdStream> conn, TlsRole role,
                                                const std::string& expected, HandshakeTicket* ticket) {
  if (!creds_) {
    if (ticket) ticket->finished();
    return *credsErr_;
  }
  Path path = pathFor("tcp", conn->remoteAddress());
  std::shared_ptr<Stream> c(std::move(conn));
  {
    MutexLock lock(handshakeMu_);
    if (handshakesClosed_) {
      c->close();
      return Error(kErrClosed);
    }
    handshakes_.insert(c);
  }
  auto l = secureMux(c, TLSConfig{creds_, expected, trustFunc()}, role, std::move(path));
  // From here the connection belongs to the link (or is done with).
  if (ticket) ticket->finished();
  {
    MutexLock lock(handshakeMu_);
    handshakes_.erase(c);
  }
  if (!l) return l.error();
  return std::shared_ptr<Link>(l.value());
}

Status Engine::dialTCP(const std::string& addr, const std::string& expected, Duration connectTimeout) {
  auto conn = dialTCPConn(addr, connectTimeout);
  if (!conn) return conn.error();
  auto l = handshake(std::move(conn.value()), TlsRole::Client, expected);
  if (!l) return l.error();
  addLink(l.value());
  return {};
}

void Engine::serveTCP(std::shared_ptr<FdStream> conn, HandshakeTicket& ticket) {
  auto l = handshake(std::move(conn), TlsRole::Server, "", &ticket);
  if (l) addLink(l.value());
}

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
