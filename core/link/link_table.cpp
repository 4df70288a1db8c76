#include "core/link/link_table.h"

#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/link/lan.h"
#include "core/link/mux_link.h"
#include "core/link/path.h"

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

// Streams one link may run at once, by kind. A well-behaved peer holds one
// control stream, a ping now and then, and at most one pull per folder the
// two computers share (never more than the folders synced here); the rest
// is headroom. Each running stream holds a thread.
constexpr size_t kOpeningStreams = 16;  // awaiting their opening message
constexpr size_t kCtlStreams = 2;
constexpr size_t kPingStreams = 4;

}  // namespace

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

LinkTable::LinkTable(std::shared_ptr<const TlsCredentials> creds, std::optional<Error> credsErr, LinkTableHooks hooks)
    : creds_(std::move(creds)), credsErr_(std::move(credsErr)), hooks_(std::move(hooks)) {}

LinkTable::~LinkTable() {
  close();
  join();
}

// ---- handlers ----

void LinkTable::setStreamHandler(const std::string& kind, StreamHandler h) {
  LinkStreamHandler lh;
  if (h) {
    lh = [h = std::move(h)](const std::shared_ptr<Link>& l, const Msg& open, std::shared_ptr<Stream> s) {
      h(l->peer(), open, std::move(s));
    };
  }
  setLinkStreamHandler(kind, std::move(lh));
}

void LinkTable::setLinkStreamHandler(const std::string& kind, LinkStreamHandler h) {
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

bool LinkTable::offersRelay() {
  MutexLock lock(mu_);
  return handlers_.count("relay") != 0;
}

void LinkTable::setAnnounceHook(std::function<void(const std::string&)> hook) {
  MutexLock lock(mu_);
  announceHook_ = std::move(hook);
}

void LinkTable::announced(const std::string& peer) {
  std::function<void(const std::string&)> hook;
  {
    MutexLock lock(mu_);
    hook = announceHook_;
  }
  if (hook) hook(peer);
}

// ---- the table ----

std::shared_ptr<LinkTable::LinkInfo> LinkTable::linkInfo(const std::string& peer) {
  MutexLock lock(mu_);
  auto it = links_.find(peer);
  return it == links_.end() ? nullptr : it->second;
}

std::shared_ptr<Link> LinkTable::link(const std::string& peer) {
  auto info = linkInfo(peer);
  return info ? info->link : nullptr;
}

std::vector<std::shared_ptr<Link>> LinkTable::links() {
  std::vector<std::shared_ptr<Link>> out;
  MutexLock lock(mu_);
  for (const auto& [peer, info] : links_) out.push_back(info->link);
  return out;
}

std::vector<std::string> LinkTable::reach() {
  std::vector<std::string> out;
  MutexLock lock(mu_);
  for (const auto& [peer, info] : links_) {  // the table is sorted by peer ID
    if (info->link->path().kind != Path::Kind::relay) out.push_back(peer);
  }
  return out;
}

void LinkTable::addLink(std::shared_ptr<Link> l) {
  const std::string peer = l->peer();
  if (auto old = linkInfo(peer); old && !better(*l, *old->link)) {
    // The new link loses to the old one, unless the old one is dead.
    if (!pingLink(*old->link, kOldLinkPing)) {
      logf("old link to %s did not answer; replacing it", hooks_.deviceName(peer).c_str());
      old->link->close();
      linkGone(old);
    }
  }
  if (!hooks_.admit(peer)) {
    l->close();
    return;
  }
  auto info = std::make_shared<LinkInfo>(LinkInfo{l, std::make_shared<Wakeup>()});
  std::shared_ptr<LinkInfo> replaced;
  {
    MutexLock lock(mu_);
    if (closed_) {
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
  }
  hooks_.linked(peer, l->path());
  // The replaced link ends quietly: linkGone no longer finds it in the table.
  if (replaced) retire(replaced->link);
  // Asked again now that the link is in the table: a removal or a device
  // list that came meanwhile closed every link it found, and this one may
  // not have been among them.
  if (!hooks_.admit(peer)) {
    l->close();
    linkGone(info);
    return;
  }
  // Two computers dialling each other at once make a second link of the
  // same kind; whichever of the two the rule keeps takes over quietly. A
  // link of another kind replacing the old one is news.
  const bool sameKind =
      replaced && replaced->link->path().kind == l->path().kind && replaced->link->path().net == l->path().net;
  if (!sameKind) logf("linked to %s (%s)", hooks_.deviceName(peer).c_str(), l->path().text().c_str());
  bool started = threads_.spawn([this, info] { acceptStreams(info); }) &&
                 threads_.spawn([this, info] { runControl(info); }) && threads_.spawn([this, info] {
                   info->link->done().wait();
                   linkGone(info);
                 });
  if (!started) {
    // The table is closing, or the system gave no thread (logged once):
    // the link is closed and the peer dials again.
    l->close();
    linkGone(info);
    return;
  }
  kickAll();
  if (hooks_.changed) hooks_.changed();
}

// When both computers dial at once, each end chooses the same link of
// the two, but not at the same moment. Closing the loser at once could end
// it on the other end while that end still holds it, which then reports a
// closed link and is briefly without one. So the loser is closed once the
// other end has closed it too, or after a short grace.
void LinkTable::retire(std::shared_ptr<Link> l) {
  bool spawned = threads_.spawn([this, l] {
    (void)waitFirst({&l->done(), &stop_}, kRetireGrace);
    l->close();
  });
  if (!spawned) l->close();
}

void LinkTable::linkGone(const std::shared_ptr<LinkInfo>& info) {
  const std::string peer = info->link->peer();
  bool removed = false;
  {
    MutexLock lock(mu_);
    auto it = links_.find(peer);
    if (it != links_.end() && it->second == info) {
      links_.erase(it);
      removed = true;
    }
  }
  if (removed) {
    logf("link to %s closed (%s)", hooks_.deviceName(peer).c_str(), info->link->path().text().c_str());
  }
  kickAll();
  if (hooks_.ended) hooks_.ended(peer, removed);
}

void LinkTable::kickAll() {
  std::vector<std::shared_ptr<Wakeup>> kicks;
  {
    MutexLock lock(mu_);
    for (const auto& [peer, info] : links_) kicks.push_back(info->kick);
  }
  for (const auto& k : kicks) k->send();
}

Status LinkTable::pingLink(Link& l, Duration timeout) {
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

size_t LinkTable::streamLimit(const std::string& kind) {
  if (kind == "ctl") return kCtlStreams;
  if (kind == "ping") return kPingStreams;
  return hooks_.streamLimit ? hooks_.streamLimit(kind) : kOtherStreams;
}

void LinkTable::acceptStreams(std::shared_ptr<LinkInfo> info) {
  auto quota = std::make_shared<StreamQuota>(hooks_.deviceName(info->link->peer()));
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
    if (threads_.spawn([this, l, stream, quota] { handleStream(l, stream, quota); })) continue;
    quota->give("");
    if (threads_.closed()) return;
    stream->close();  // no thread to be had (logged once): this stream is refused, the link stays
  }
}

void LinkTable::handleStream(std::shared_ptr<Link> l, std::shared_ptr<Stream> s, std::shared_ptr<StreamQuota> quota) {
  StreamQuota::Slot slot(quota, "");
  s->setReadDeadline(Clock::now() + kOpenReadDeadline);
  auto open = readMsg(*s, kOpenMsgLimits);
  if (!open || open->T != "open") {
    s->close();
    return;
  }
  s->setReadDeadline(kNoDeadline);
  const std::string kind = open->Kind;
  LinkStreamHandler h;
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
      if (m->T == "state" && m->Announced) hooks_.peerState(l->peer(), std::move(*m->Announced));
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
  h(l, open.value(), std::move(s));
}

void LinkTable::runControl(std::shared_ptr<LinkInfo> info) {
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
    m.Announced = hooks_.myState();
    const Clock::time_point looked = Clock::now();
    std::string enc = encodePeerState(*m.Announced);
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
    // A change after a quiet spell goes out at once; kicks that follow
    // within the pause after the last look collapse into one look at its
    // end, so a burst of changes costs one message per pause.
    const Duration pause = looked + kKickPause - Clock::now();
    if (pause > Duration::zero()) {
      if (l.done().wait(pause)) break;
      info->kick->take();
    }
  }
  s.close();
}

// ---- TCP links ----

Result<TLSConfig> LinkTable::tlsConfig(const std::string& expected) const {
  if (!creds_) return *credsErr_;
  return TLSConfig{creds_, expected, hooks_.trust};
}

Result<std::shared_ptr<Link>> LinkTable::handshake(std::shared_ptr<FdStream> conn, TlsRole role,
                                                   const std::string& expected, HandshakeTicket* ticket) {
  if (!creds_) {
    if (ticket) ticket->finished();
    return *credsErr_;
  }
  Path path = pathFor(Path::Net::tcp, conn->remoteAddress());
  std::shared_ptr<Stream> c(std::move(conn));
  bool refused = false;
  {
    MutexLock lock(mu_);
    refused = closed_;
    if (!refused) handshakes_.insert(c);
  }
  if (refused) {
    if (ticket) ticket->finished();
    c->close();
    return Error(kErrClosed);
  }
  auto l = secureMux(c, TLSConfig{creds_, expected, hooks_.trust}, role, std::move(path));
  // From here the connection belongs to the link (or is done with).
  if (ticket) ticket->finished();
  {
    MutexLock lock(mu_);
    handshakes_.erase(c);
  }
  if (!l) return l.error();
  return std::shared_ptr<Link>(l.value());
}

Status LinkTable::dialTCP(const std::string& addr, const std::string& expected, Duration connectTimeout) {
  auto conn = dialTCPConn(addr, connectTimeout);
  if (!conn) return conn.error();
  auto l = handshake(std::move(conn.value()), TlsRole::Client, expected, nullptr);
  if (!l) return l.error();
  addLink(l.value());
  return {};
}

void LinkTable::serveTCP(std::shared_ptr<FdStream> conn, HandshakeTicket& ticket) {
  auto l = handshake(std::move(conn), TlsRole::Server, "", &ticket);
  if (l) addLink(l.value());
}

// ---- start and stop ----

void LinkTable::closeLinks() {
  for (const auto& l : links()) l->close();
}

void LinkTable::close() {
  std::set<std::shared_ptr<Stream>> handshakes;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    handshakes = handshakes_;
  }
  stop_.fire();
  for (const auto& l : links()) l->close();
  for (const auto& s : handshakes) s->close();
}

void LinkTable::join() { threads_.closeAndJoin(); }

}  // namespace qlm
