// The link table: at most one link per peer, the three tasks every admitted
// link runs (stream acceptor, control-stream sender, end watcher), dispatch
// of incoming streams by kind under a per-link quota, and the TCP handshakes
// that turn a connection into a link (dialled, or accepted by the LAN
// listener).
//
// When two links to one peer exist the better one (link.h: higher rank,
// then smaller link ID, so both ends agree) is kept; the loser is retired:
// closed once the other end closed it too, or after 2 s. A new link that
// loses to an old one is still taken when the old one does not answer a
// ping within 3 s.
//
// Every incoming stream opens with an "open" message naming its kind. The
// table serves "ctl" (the peer's announcements, handed to the hooks) and
// "ping" itself; every other kind goes to the handler set for it, and a kind
// without a handler is closed unanswered. One link runs at most 16 streams
// awaiting their opening message, 2 "ctl", 4 "ping" and, per other kind,
// the hooks' limit; a stream beyond that is closed, and the refusal logged
// once per episode.
//
// Thread-safe. Locks: the table's mutex may be taken with the engine's
// held, never the other way round; the peer book's may be taken inside it
// (by a hook called without it: the table calls its hooks, and opens,
// writes, pings and closes links and streams, only with its mutex released).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/stream.h"
#include "core/base/sync.h"
#include "core/base/thread_group.h"
#include "core/link/link.h"
#include "core/link/msg.h"
#include "core/link/peer_state.h"
#include "core/link/tcp.h"
#include "core/link/tls_session.h"

namespace qlm {

class HandshakeTicket;
class StreamQuota;

// Streams one link may run at once of a kind served by a handler, unless
// the hooks say otherwise.
inline constexpr size_t kOtherStreams = 8;

// What the table needs from above. Each hook is called without the
// table's mutex held and may take the engine's.
struct LinkTableHooks {
  // Whether a link to `peer` may be kept now (the engine runs, this
  // computer is not removed, the peer is on the device list). Asked before
  // a link enters the table and again once it has.
  std::function<bool(const std::string& peer)> admit;
  // The peer check of the TLS handshake: whether device `id` with key
  // `pub` may link.
  TrustFunc trust;
  // This computer's announcement, sent on every control stream.
  std::function<PeerState()> myState;
  // An announcement arrived on a peer's control stream (unchecked).
  std::function<void(const std::string& peer, PeerState st)> peerState;
  // A link to `peer` over `path` entered the table.
  std::function<void(const std::string& peer, const Path& path)> linked;
  // A link to `peer` ended; `wasCurrent` when it was the table's entry.
  std::function<void(const std::string& peer, bool wasCurrent)> ended;
  // The table took a link. Never blocks.
  std::function<void()> changed;
  // The name of a device, for log lines.
  std::function<std::string(const std::string& id)> deviceName;
  // How many streams of `kind` (one served by a handler) one link may run
  // at once; unset: kOtherStreams.
  std::function<size_t(const std::string& kind)> streamLimit;
};

class LinkTable {
 public:
  // Serves a stream whose opening message named a kind the table does not
  // serve itself ("sync", "relay", "relayed"); runs on the stream's own
  // thread and owns the stream.
  using StreamHandler = std::function<void(const std::string& peer, const Msg& open, std::shared_ptr<Stream> s)>;
  // The same, given the link the stream came on (relaying needs its path).
  using LinkStreamHandler =
      std::function<void(const std::shared_ptr<Link>& l, const Msg& open, std::shared_ptr<Stream> s)>;

  // `creds` are this computer's TLS credentials; without them (`credsErr`
  // says why) every handshake fails with that error.
  LinkTable(std::shared_ptr<const TlsCredentials> creds, std::optional<Error> credsErr, LinkTableHooks hooks);
  // Closes and joins (see close and join).
  ~LinkTable();
  LinkTable(const LinkTable&) = delete;
  LinkTable& operator=(const LinkTable&) = delete;

  // Sets the handler of stream kind `kind` (null removes it). Setting or
  // removing the "relay" handler wakes every control stream, as it changes
  // this computer's announcement.
  void setStreamHandler(const std::string& kind, StreamHandler h) EXCLUDES(mu_);
  void setLinkStreamHandler(const std::string& kind, LinkStreamHandler h) EXCLUDES(mu_);
  // Whether something serves "relay" streams.
  bool offersRelay() EXCLUDES(mu_);
  // Sets the hook that `announced` runs.
  void setAnnounceHook(std::function<void(const std::string& peer)> hook) EXCLUDES(mu_);
  // Runs the announce hook for `peer` (after its announcement was
  // accepted), outside the table's mutex.
  void announced(const std::string& peer) EXCLUDES(mu_);

  // Offers a new authenticated link; the table keeps it or closes it.
  void addLink(std::shared_ptr<Link> l) EXCLUDES(mu_);
  // The peer's current link, or null.
  std::shared_ptr<Link> link(const std::string& peer) EXCLUDES(mu_);
  // Every current link, by peer ID.
  std::vector<std::shared_ptr<Link>> links() EXCLUDES(mu_);
  // The peers linked not through a relay, sorted by ID.
  std::vector<std::string> reach() EXCLUDES(mu_);
  // Opens a "ping" stream and waits for "pong" within `timeout`.
  static Status pingLink(Link& l, Duration timeout);
  // Wakes every link's control stream: the current state goes out at once,
  // or, within 150 ms of the stream's last message, at the end of those
  // 150 ms (a burst of changes collapses into one message).
  void kickAll() EXCLUDES(mu_);

  // Dials "host:port" over TCP, runs the handshake expecting device
  // `expected` ("" = any trusted device) and offers the link to the table.
  // Blocks for at most `connectTimeout` plus 15 s.
  Status dialTCP(const std::string& addr, const std::string& expected, Duration connectTimeout);
  // The TLS configuration of a handshake expecting `expected` ("" = any
  // trusted device): this computer's credentials and the table's trust. The
  // credentials' error when they could not be made. For links other than
  // TCP (QUIC), which run their own handshake.
  Result<TLSConfig> tlsConfig(const std::string& expected) const;
  // Runs the handshake over a connection the LAN listener accepted;
  // `ticket` hears when it is over, before the link is offered.
  void serveTCP(std::shared_ptr<FdStream> conn, HandshakeTicket& ticket);

  // Closes every link; new ones are still taken (this computer was
  // removed: the admit hook refuses them from now on).
  void closeLinks() EXCLUDES(mu_);
  // Refuses links and handshakes from now on and closes every link and
  // every handshake under way. Idempotent.
  void close() EXCLUDES(mu_);
  // After close, once nothing offers links any more: waits for every task
  // of every link.
  void join();

 private:
  // One admitted link: the entry of the table.
  struct LinkInfo {
    std::shared_ptr<Link> link;
    std::shared_ptr<Wakeup> kick;  // wakes the control-stream sender
  };

  std::shared_ptr<LinkInfo> linkInfo(const std::string& peer) EXCLUDES(mu_);
  void linkGone(const std::shared_ptr<LinkInfo>& info) EXCLUDES(mu_);
  // Closes a link that lost to another one to the same peer.
  void retire(std::shared_ptr<Link> l);
  void acceptStreams(std::shared_ptr<LinkInfo> info);
  void runControl(std::shared_ptr<LinkInfo> info);
  // Serves one incoming stream; `quota` holds its slot for streams still
  // awaiting their opening message and hands out the slot of its kind.
  void handleStream(std::shared_ptr<Link> l, std::shared_ptr<Stream> s, std::shared_ptr<StreamQuota> quota)
      EXCLUDES(mu_);
  size_t streamLimit(const std::string& kind);
  // Handshake over a fresh TCP connection; the connection is closed by
  // close while the handshake runs.
  Result<std::shared_ptr<Link>> handshake(std::shared_ptr<FdStream> conn, TlsRole role, const std::string& expected,
                                          HandshakeTicket* ticket) EXCLUDES(mu_);

  const std::shared_ptr<const TlsCredentials> creds_;
  const std::optional<Error> credsErr_;
  const LinkTableHooks hooks_;
  StopSignal stop_;      // fired by close
  ThreadGroup threads_;  // per link: acceptor, control sender, watcher; per stream

  Mutex mu_;
  std::map<std::string, std::shared_ptr<LinkInfo>> links_ GUARDED_BY(mu_);
  std::map<std::string, LinkStreamHandler> handlers_ GUARDED_BY(mu_);
  std::function<void(const std::string&)> announceHook_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<Stream>> handshakes_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qlm
