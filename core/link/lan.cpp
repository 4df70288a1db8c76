#include "core/link/lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/base/accept_backoff.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/net_addr.h"
#include "core/link/lan_beacon.h"

namespace qlm {
namespace {

constexpr Duration kHeadStart = std::chrono::seconds(4);
constexpr Duration kDialSpacing = std::chrono::seconds(5);
constexpr Duration kAcceptRetry = std::chrono::milliseconds(200);
// How long a new connection waits for the connections closed to make room
// to let go of their threads before it is refused.
constexpr Duration kRoomWait = std::chrono::seconds(1);
constexpr Duration kRecvRetry = std::chrono::seconds(1);

// An IPv4 UDP socket on `port` of every interface that several processes
// may bind at once and that may send to broadcast addresses.
Result<int> openBeaconSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::sys("socket", errno);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) {
    int e = errno;
    ::close(fd);
    return Error::sys("setsockopt", e);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    int e = errno;
    ::close(fd);
    return Error::sys("listen udp", strf("0.0.0.0:%d", port), e);
  }
  return fd;
}

}  // namespace

bool lanDialAllowed(const std::string& ownID, const std::string& peerID, const LanSighting& seen,
                    Clock::time_point lastDial, Clock::time_point now) {
  if (now - seen.last > kSightingFresh) return false;
  // The smaller device ID gets the first chance to dial.
  if (ownID > peerID && now - seen.first < kHeadStart) return false;
  if (lastDial != Clock::time_point{} && now - lastDial < kDialSpacing) return false;
  return true;
}

Result<std::unique_ptr<LanNet>> LanNet::start(LanOptions opt, LanHooks hooks) {
  std::unique_ptr<LanNet> n(new LanNet(std::move(opt), std::move(hooks)));
  auto ln = TcpListener::listen(n->opt_.host, n->opt_.port);
  if (!ln) ln = TcpListener::listen(n->opt_.host, 0);
  if (!ln) return Error::wrap("cannot open a network port", ln.error());
  n->ln_ = std::move(ln.value());
  n->port_ = n->ln_->port();
  LanNet* self = n.get();
  if (!n->threads_.spawn([self] { self->acceptLoop(); })) {
    return Error("cannot open a network port: the system has no thread to spare");
  }
  if (n->opt_.beaconPort > 0 && !n->opt_.noBeacons) {
    auto fd = openBeaconSocket(n->opt_.beaconPort);
    if (!fd) {
      logf("LAN beacons unavailable: %s", fd.error().message().c_str());
    } else {
      n->udp_ = fd.value();
      n->udpWake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      n->threads_.spawn([self] { self->beaconSend(); });
      n->threads_.spawn([self] { self->beaconRecv(); });
    }
  }
  return n;
}

LanNet::~LanNet() {
  close();
  if (udp_ >= 0) ::close(udp_);
  if (udpWake_ >= 0) ::close(udpWake_);
}

void LanNet::close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  stop_.fire();
  if (ln_) ln_->close();
  {
    // Handshakes under way end with their connections.
    MutexLock lock(hsMu_);
    for (Pending& p : pending_) {
      if (!p.finished) p.conn->close();
    }
  }
  if (udpWake_ >= 0) {
    uint64_t one = 1;
    ssize_t w = ::write(udpWake_, &one, sizeof one);
    (void)w;
  }
  threads_.closeAndJoin();
}

class LanNet::Ticket final : public HandshakeTicket {
 public:
  Ticket(LanNet* n, uint64_t id) : n_(n), id_(id) {}
  void finished() override {
    MutexLock lock(n_->hsMu_);
    for (Pending& p : n_->pending_) {
      if (p.id == id_) p.finished = true;
    }
  }

 private:
  LanNet* const n_;
  const uint64_t id_;
};

void LanNet::acceptLoop() {
  AcceptBackoff backoff("LAN listener");
  for (;;) {
    auto c = ln_->accept();
    if (!c) {
      if (stop_.fired() || c.error().is(kErrClosed)) return;
      if (stop_.wait(backoff.failed(c.error().message()))) return;
      continue;
    }
    backoff.succeeded();
    if (opt_.forceRelayOnly) continue;  // the connection closes as it goes
    std::shared_ptr<FdStream> conn(std::move(c.value()));
    auto ip = addrIP(conn->remoteAddress());
    auto id = admit(ip ? ip->text() : "", conn);
    if (!id) continue;  // no room came free: the connection closes as it goes
    // A handshake failure is dropped without a word: anyone may connect.
    if (threads_.spawn([this, id = *id, conn] { serveOne(id, conn); })) continue;
    release(*id);
    if (threads_.closed()) return;
    // No thread to be had (logged once by the thread start): the
    // connection is refused, and the loop pauses before taking the next.
    if (stop_.wait(kAcceptRetry)) return;
  }
}

template <class Match>
bool LanNet::dropOldestLocked(Match match) {
  for (Pending& p : pending_) {
    if (p.finished || p.dropped || !match(p)) continue;
    p.dropped = true;
    p.conn->close();  // wakes its handshake, which then fails and ends
    return true;
  }
  return false;
}

std::optional<uint64_t> LanNet::admit(const std::string& source, const std::shared_ptr<FdStream>& conn) {
  const size_t maxAll = static_cast<size_t>(std::max(1, opt_.maxHandshakes));
  const size_t maxOne = static_cast<size_t>(std::max(1, opt_.maxHandshakesPerAddress));
  const Clock::time_point deadline = Clock::now() + kRoomWait;
  for (;;) {
    bool again = false, crowding = false;
    std::optional<uint64_t> id;
    {
      MutexLock lock(hsMu_);
      size_t all = 0, one = 0, liveAll = 0, liveOne = 0;
      for (const Pending& p : pending_) {
        const bool same = p.source == source;
        ++all;
        one += same;
        liveAll += !p.dropped;
        liveOne += same && !p.dropped;
      }
      if (all < maxAll && one < maxOne) {
        id = nextID_++;
        pending_.push_back(Pending{*id, source, conn});
        again = std::exchange(full_, false);
      } else {
        crowding = !std::exchange(crowded_, true);
        // Entries already closed stay counted until their threads end;
        // close only as many as it takes to make room once they have.
        if (liveOne >= maxOne && dropOldestLocked([&](const Pending& p) { return p.source == source; })) {
          --liveAll;
        }
        if (liveAll >= maxAll) dropOldestLocked([](const Pending&) { return true; });
      }
    }
    if (again) logf("LAN listener: taking connections again");
    if (id) return id;
    if (crowding) {
      logf(
          "LAN listener: more than %zu handshakes at once, or %zu from one address (%s); "
          "the oldest unfinished ones are closed to make room",
          maxAll, maxOne, source.c_str());
    }
    const Duration left = deadline - Clock::now();
    if (left <= Duration::zero() || stop_.fired()) break;
    if (waitFirst({&slotFreed_, &stop_}, left) == 0) slotFreed_.take();
  }
  bool first = false;
  {
    MutexLock lock(hsMu_);
    first = !std::exchange(full_, true);
  }
  if (first) logf("LAN listener: no handshake ended in time to make room; refusing connections");
  return std::nullopt;
}

void LanNet::release(uint64_t id) {
  std::shared_ptr<FdStream> last;  // closed outside the lock
  bool calm = false;
  {
    MutexLock lock(hsMu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->id != id) continue;
      last = std::move(it->conn);
      pending_.erase(it);
      break;
    }
    calm = pending_.empty() && std::exchange(crowded_, false);
  }
  slotFreed_.send();
  if (calm) logf("LAN listener: no handshakes waiting any more");
}

void LanNet::serveOne(uint64_t id, std::shared_ptr<FdStream> conn) {
  Ticket ticket(this, id);
  hooks_.serve(std::move(conn), ticket);
  release(id);
}

size_t LanNet::handshakesInFlight() {
  MutexLock lock(hsMu_);
  return pending_.size();
}

void LanNet::sendBeacon() {
  LanBeacon b{kBeaconMagic, opt_.ownID, port_, hooks_.accountTag()};
  std::string text = encodeBeacon(b);
  auto sendTo = [&](const std::string& ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(opt_.beaconPort));
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return;
    // Errors are ignored: an interface may be going away, and the limited
    // broadcast fails on a network without a default route.
    ssize_t n = ::sendto(udp_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)n;
  };
  // The directed broadcast of each network leaves on that network's own
  // interface even when there is no default route.
  for (const BroadcastTarget& t : broadcastTargets()) sendTo(t.addr);
  sendTo("255.255.255.255");
}

void LanNet::beaconSend() {
  const Duration every = opt_.beaconInterval > Duration::zero() ? opt_.beaconInterval : kBeaconInterval;
  Clock::time_point next = Clock::now();  // the first beacon goes out at start
  for (;;) {
    const int woke = waitFirst({&stop_, &answer_}, std::max<Duration>(next - Clock::now(), Duration::zero()));
    if (woke == 0 || stop_.fired()) return;
    // An answer goes out between the rounds and leaves their times alone;
    // one pending at a round is sent with it.
    (void)answer_.take();
    sendBeacon();
    if (woke < 0) next = Clock::now() + every;
  }
}

void LanNet::beaconRecv() {
  char buf[kBeaconBuffer];
  for (;;) {
    pollfd p[2] = {{udp_, POLLIN, 0}, {udpWake_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (stop_.fired()) return;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (stop_.wait(kRecvRetry)) return;
      continue;
    }
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A longer datagram is cut to the buffer and then fails to parse.
    ssize_t n = ::recvfrom(udp_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (stop_.wait(kRecvRetry)) return;
      continue;
    }
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    onDatagram(ip, std::string_view(buf, static_cast<size_t>(n)));
  }
}

void LanNet::onDatagram(const std::string& srcIP, std::string_view data) {
  if (!isLAN(srcIP)) return;
  auto b = parseBeacon(data);
  if (!b || !beaconFromOurAccount(*b, opt_.ownID, hooks_.accountTag())) return;
  if (!hooks_.onDeviceList(b->D)) return;
  std::string addr = joinHostPort(srcIP, static_cast<int>(b->P));
  // A device without a LAN or direct link to this one may have just
  // started and missed this computer's last beacon: it hears one at once
  // instead of at the next round, and can dial if it has the first chance.
  // At most one answer per device per kSightingFresh, so two devices that
  // cannot link do not keep answering each other.
  const bool unlinked = !opt_.forceRelayOnly && hooks_.linkRank(b->D) <= 2;
  bool answer = false;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = Clock::now();
    auto it = seen_.find(b->D);
    if (it == seen_.end() || it->second.addr != addr) {
      seen_[b->D] = LanSighting{addr, now, now};
    } else {
      it->second.last = now;
    }
    if (unlinked) {
      auto a = answered_.find(b->D);
      if (a == answered_.end() || now - a->second >= kSightingFresh) {
        answered_[b->D] = now;
        answer = true;
      }
    }
  }
  if (answer && udp_ >= 0) answer_.send();
  maybeDial(b->D);
}

void LanNet::maybeDial(const std::string& id) {
  // No direct link of any kind is made when only relayed links are allowed.
  if (opt_.forceRelayOnly) return;
  // A LAN or direct link is enough; a relayed one is not.
  if (hooks_.linkRank(id) > 2) return;
  std::string addr;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    const Clock::time_point now = Clock::now();
    auto it = seen_.find(id);
    if (it == seen_.end()) return;
    auto t = tries_.find(id);
    if (!lanDialAllowed(opt_.ownID, id, it->second, t == tries_.end() ? Clock::time_point{} : t->second, now)) {
      return;
    }
    tries_[id] = now;
    addr = it->second.addr;
  }
  threads_.spawn([this, id, addr] {
    Status st = hooks_.dial(addr, id);
    if (!st) {
      logf("LAN dial to %s at %s: %s", hooks_.deviceName(id).c_str(), addr.c_str(), st.error().message().c_str());
    }
  });
}

std::string LanNet::lanAddr(const std::string& id) {
  MutexLock lock(mu_);
  auto it = seen_.find(id);
  if (it == seen_.end() || Clock::now() - it->second.last >= kSightingFresh) return "";
  return it->second.addr;
}

}  // namespace qlm
