/*
 * Runs a UDP socket's QUIC connections and other datagrams on three threads. The I/O thread waits
 * in run(), takes over connections that other threads left in Shared, passes datagrams to route(),
 * and writes packets for the connections touched in that round. route() sends QUIC to a connection
 * through cids_ and puts the rest into RawQueue, which readLoop() empties into the datagram
 * handler. Connections that report themselves accepted travel through AcceptQueue to acceptLoop(),
 * which wraps them in links. conns_, cids_ and touched_ have no lock because they belong to the
 * I/O thread, so other threads must go through Shared and its eventfd.
 */
#include "core/wan/udp_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/base/fd.h"
#include "core/base/thread_group.h"
#include "core/wan/quic_link.h"
#include "core/wan/demux.h"

namespace qlm {

namespace {

// QUIC datagrams are read whole: a buffer above any UDP payload for each
// of the datagrams one recvmmsg takes.
constexpr size_t kRecvBuffer = 64 * 1024;
// With 64 KiB for each datagram, the buffer run() allocates is 16 * 64 KiB = 1 MiB.
constexpr size_t kRecvBatch = 16;
// recvmmsg calls per round before timers and sends get their turn.
constexpr int kReadsPerRound = 4;

// Up to kRecvBatch datagrams from `fd` into `bufs`: their sizes and sources
// (a source that is not an IP address gives no Endpoint). 0 when none wait.
size_t receiveBatch(int fd, std::vector<uint8_t>& bufs, std::array<size_t, kRecvBatch>& lens,
                    std::array<std::optional<Endpoint>, kRecvBatch>& froms) {
  mmsghdr msgs[kRecvBatch];
  iovec iov[kRecvBatch];
  sockaddr_storage sas[kRecvBatch];
  for (size_t i = 0; i < kRecvBatch; ++i) {
    iov[i] = {bufs.data() + i * kRecvBuffer, kRecvBuffer};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &sas[i];
    // The kernel overwrites this length with the source address's real size, so it has to be reset
    // to the full capacity before each call.
    msgs[i].msg_hdr.msg_namelen = sizeof sas[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    // MSG_DONTWAIT makes an empty socket return at once, so the I/O thread waits in ppoll and not
    // here.
    n = ::recvmmsg(fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    lens[i] = msgs[i].msg_len;
    froms[i] = endpointFrom(reinterpret_cast<sockaddr*>(&sas[i]), msgs[i].msg_hdr.msg_namelen);
  }
  return static_cast<size_t>(n);
}

// QUIC packets written in one round, sent with one sendmmsg per 32: a
// system call per packet costs more than the packet's crypto.
class SendBatch {
 public:
  explicit SendBatch(const UdpSocket& s) : sock_(s) {}
  ~SendBatch() { flush(); }
  // Copies the datagram, so the caller may reuse its buffer on return. One above 1500 bytes
  // doesn't fit a slot and goes out at once, ahead of packets already queued.
  void add(std::span<const uint8_t> d, const Endpoint& to) {
    if (d.size() > kSlot) {
      (void)sock_.sendTo(d, to);
      return;
    }
    // The 33rd packet of a round first sends the 32 that are waiting, which frees slot 0 for it.
    if (n_ == kSlots) flush();
    Slot& s = slots_[n_];
    s.salen = to.toSockaddr(s.sa, sock_.family());
    // Without a usable address the packet is dropped. n_ hasn't moved yet, so the next packet
    // takes the same slot.
    if (s.salen == 0) return;
    std::memcpy(s.buf.data(), d.data(), d.size());
    s.len = d.size();
    ++n_;
  }
  void flush() {
    mmsghdr msgs[kSlots];
    iovec iov[kSlots];
    for (size_t i = 0; i < n_; ++i) {
      iov[i] = {slots_[i].buf.data(), slots_[i].len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &slots_[i].sa;
      msgs[i].msg_hdr.msg_namelen = slots_[i].salen;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    // sendmmsg may stop early. With 10 packets queued and r = 4, the next call starts at msgs + 4.
    // If the fifth is the one that fails, that next call reports its error, so adding one to sent
    // skips exactly that packet and the other five still go.
    while (sent < n_) {
      int r = ::sendmmsg(sock_.fd(), msgs + sent, static_cast<unsigned>(n_ - sent), MSG_NOSIGNAL);
      if (r > 0) {
        sent += static_cast<size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;  // the socket's buffer is full: QUIC resends what is lost
      } else {
        ++sent;  // this one cannot go (an unreachable address): skip it
      }
    }
    // Whatever the socket had no room for is forgotten here, so the batch starts empty again.
    n_ = 0;
  }

 private:
  static constexpr size_t kSlots = 32;
  static constexpr size_t kSlot = 1500;
  struct Slot {
    std::array<uint8_t, kSlot> buf;
    size_t len = 0;
    sockaddr_storage sa;
    socklen_t salen = 0;
  };
  const UdpSocket& sock_;
  std::array<Slot, kSlots> slots_;
  size_t n_ = 0;
};

}  // namespace

// What other threads share with the I/O thread; it outlives the loop for
// connections whose links are still held.
struct UdpLoop::Shared {
  UniqueFd wake;  // eventfd
  Mutex mu;
  // Dialled connections that the I/O thread hasn't taken over yet.
  std::vector<std::shared_ptr<QuicConn>> added GUARDED_BY(mu);
  // Connections that asked for service. One may appear several times, which costs a repeated
  // service() call but just one write, as touched_ is a set.
  std::vector<std::shared_ptr<QuicConn>> kicked GUARDED_BY(mu);
  // A copy of conns_.size() for other threads, refreshed by reap() at the end of a round; conns_
  // itself may be read on the I/O thread alone.
  size_t conns GUARDED_BY(mu) = 0;
  bool closing GUARDED_BY(mu) = false;

  void notify() const {
    const uint64_t one = 1;
    ssize_t n;
    do {
      // A full eventfd counter makes this write fail with EAGAIN, which can be ignored: the
      // descriptor is then readable already and the I/O thread will wake.
      n = ::write(wake.get(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
  void kick(std::shared_ptr<QuicConn> c) {
    {
      MutexLock lock(mu);
      // After closing is set nothing would serve the queue, and a connection pushed now would be
      // kept alive by it.
      if (closing) return;
      kicked.push_back(std::move(c));
    }
    notify();
  }
};

// A ring of fixed slots between the I/O thread, which fills it, and the read thread. The oldest
// datagram is at head and the next free slot is count places further on.
struct UdpLoop::RawQueue {
  struct Slot {
    std::array<uint8_t, kRawDatagramMax> data;
    size_t len = 0;
    Endpoint from;
  };
  Mutex mu;
  CondVar cv;
  std::array<Slot, kRawQueueSlots> slots GUARDED_BY(mu);
  size_t head GUARDED_BY(mu) = 0;
  size_t count GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
};

struct UdpLoop::AcceptQueue {
  Mutex mu;
  CondVar cv;
  std::deque<std::shared_ptr<QuicConn>> conns GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

// Comparing lengths first keeps memcmp within the bytes in use and stops an ID from matching a
// longer one that begins with it. CidHash covers the same bytes, so equal keys hash alike.
bool UdpLoop::CidKey::operator==(const CidKey& o) const { return len == o.len && std::memcmp(b, o.b, len) == 0; }

size_t UdpLoop::CidHash::operator()(const CidKey& k) const {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.b), k.len));
}

UdpLoop::CidKey UdpLoop::key(std::span<const uint8_t> cid) {
  CidKey k;
  // The cut keeps the copy inside b, whatever length the caller passes.
  k.len = static_cast<uint8_t>(std::min<size_t>(cid.size(), NGTCP2_MAX_CIDLEN));
  std::memcpy(k.b, cid.data(), k.len);
  return k;
}

UdpLoop::UdpLoop(UdpSocket sock, Options opts)
    : sock_(std::move(sock)),
      opts_(std::move(opts)),
      shared_(std::make_shared<Shared>()),
      raw_(std::make_unique<RawQueue>()),
      accepted_(std::make_unique<AcceptQueue>()) {}

Result<std::unique_ptr<UdpLoop>> UdpLoop::start(UdpSocket sock, Options opts) {
  std::unique_ptr<UdpLoop> l(new UdpLoop(std::move(sock), std::move(opts)));
  l->shared_->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!l->shared_->wake.valid()) return Error::sys("udp loop: eventfd", errno);
  l->localLen_ = sizeof l->local_;
  if (::getsockname(l->sock_.fd(), reinterpret_cast<sockaddr*>(&l->local_), &l->localLen_) != 0) {
    return Error::sys("udp loop: getsockname", errno);
  }
  // The threads keep this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // and the destructor joins them before the members go.
  UdpLoop* self = l.get();
  if (!startThread(l->io_, [self] { self->run(); })) return Error("udp loop: no thread");
  if (!startThread(l->reader_, [self] { self->readLoop(); }) ||
      !startThread(l->acceptor_, [self] { self->acceptLoop(); })) {
    l->close();
    return Error("udp loop: no thread");
  }
  return l;
}

UdpLoop::~UdpLoop() { close(); }

void UdpLoop::close() {
  // Held through the joins, so a second caller waits for the first to finish and then finds no
  // thread left to join.
  MutexLock lock(closeMu_);
  closed_ = true;
  {
    MutexLock s(shared_->mu);
    shared_->closing = true;
  }
  shared_->notify();
  // The I/O thread goes first because it fills both other queues: once it has ended, nothing can
  // be added behind the closing of raw_ and accepted_. The joinable() checks let this run after a
  // start() that failed halfway.
  if (io_.joinable()) io_.join();
  {
    MutexLock r(raw_->mu);
    raw_->closed = true;
    raw_->cv.notifyAll();
  }
  if (reader_.joinable()) reader_.join();
  {
    MutexLock a(accepted_->mu);
    accepted_->closed = true;
    // Releases connections that were accepted but not yet turned into links.
    accepted_->conns.clear();
    accepted_->cv.notifyAll();
  }
  if (acceptor_.joinable()) acceptor_.join();
}

size_t UdpLoop::connections() const {
  MutexLock lock(shared_->mu);
  return shared_->conns;
}

Status UdpLoop::writeTo(std::span<const uint8_t> data, const Endpoint& to) const {
  if (closed_) return Error(kErrClosed);
  return sock_.sendTo(data, to);
}

Status UdpLoop::writeTo(std::span<const uint8_t> data, const Endpoint& to, int hops) const {
  if (closed_) return Error(kErrClosed);
  return sock_.sendTo(data, to, hops);
}

QuicConn::Params UdpLoop::params(const Endpoint& to, TLSConfig tls) const {
  QuicConn::Params p;
  p.local = local_;
  p.localLen = localLen_;
  p.family = sock_.family();
  p.remote = to;
  p.tls = std::move(tls);
  p.forceRelayOnly = opts_.forceRelayOnly;
  p.greaseQuicBit = opts_.greaseQuicBit;
  // The hook holds Shared weakly. Shared's queues hold connections, so a strong pointer in the
  // connection could form a cycle that frees neither.
  p.kick = [weak = std::weak_ptr<Shared>(shared_)](std::shared_ptr<QuicConn> c) {
    if (auto s = weak.lock()) s->kick(std::move(c));
  };
  return p;
}

Result<std::shared_ptr<QuicConn>> UdpLoop::dialConn(const Endpoint& to, TLSConfig cfg) {
  auto c = QuicConn::dial(params(to, std::move(cfg)), Clock::now());
  if (!c) return c.error();
  {
    MutexLock lock(shared_->mu);
    if (shared_->closing) return Error(kErrClosed);
    // Connections still in added count too, so a burst of dials between two rounds can't pass the
    // limit unseen.
    if (shared_->conns + shared_->added.size() >= kMaxQuicConns) return Error("quic dial: too many connections");
    shared_->added.push_back(c.value());
  }
  shared_->notify();
  return c;
}

void UdpLoop::addCid(std::span<const uint8_t> cid, QuicConn* c) { cids_[key(cid)] = c; }

void UdpLoop::removeCid(std::span<const uint8_t> cid) { cids_.erase(key(cid)); }

void UdpLoop::run() {
  std::vector<uint8_t> bufs(kRecvBuffer * kRecvBatch);
  std::array<size_t, kRecvBatch> lens{};
  std::array<std::optional<Endpoint>, kRecvBatch> froms;
  auto batch = std::make_unique<SendBatch>(sock_);
  const PacketSender send = [&batch](std::span<const uint8_t> d, const Endpoint& to) { batch->add(d, to); };
  for (;;) {
    // The earliest expiry bounds the wait. With no expiry pending waitp stays null and ppoll waits
    // for a descriptor; one already past is clamped to zero and returns at once. A wait of
    // 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
    Clock::time_point next = Clock::time_point::max();
    for (const auto& c : conns_) next = std::min(next, c->expiry());
    timespec wait{};
    timespec* waitp = nullptr;
    if (next != Clock::time_point::max()) {
      auto d = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(next - Clock::now()));
      wait.tv_sec = static_cast<time_t>(d.count() / 1000000000);
      wait.tv_nsec = static_cast<long>(d.count() % 1000000000);
      waitp = &wait;
    }
    pollfd fds[2] = {{sock_.fd(), POLLIN, 0}, {shared_->wake.get(), POLLIN, 0}};
    if (::ppoll(fds, 2, waitp, nullptr) < 0 && errno != EINTR) continue;
    if (fds[1].revents & POLLIN) {
      // Resets the counter, so many notifications cost one wake-up. It must come before the queues
      // are swapped: an entry added after the swap then leaves the eventfd readable for the next
      // round, while the reverse order could clear its signal and leave it waiting.
      uint64_t v;
      (void)!::read(shared_->wake.get(), &v, sizeof v);
    }
    std::vector<std::shared_ptr<QuicConn>> added, kicked;
    bool closing = false;
    {
      MutexLock lock(shared_->mu);
      added.swap(shared_->added);
      kicked.swap(shared_->kicked);
      closing = shared_->closing;
    }
    const Clock::time_point now = Clock::now();
    for (auto& c : added) {
      conns_.push_back(c);
      c->attach(this);
      touch(c.get());
    }
    // Checked after the new connections joined conns_, so one dialled just before close() is shut
    // down below like the others.
    if (closing) break;
    if (fds[0].revents & POLLIN) {
      for (int round = 0; round < kReadsPerRound; ++round) {
        const size_t n = receiveBatch(sock_.fd(), bufs, lens, froms);
        for (size_t i = 0; i < n; ++i) {
          if (froms[i]) route(std::span<const uint8_t>(bufs.data() + i * kRecvBuffer, lens[i]), *froms[i], now);
        }
        // A batch that isn't full means the socket was drained. At most 4 * 16 = 64 datagrams are
        // read in a round; if more wait, the next ppoll returns immediately.
        if (n < kRecvBatch) break;
      }
    }
    for (auto& c : kicked) {
      if (c->finished()) continue;
      c->service(now);
      touch(c.get());
    }
    for (auto& c : conns_) {
      if (c->expiry() <= now) {
        c->onExpiry(now);
        touch(c.get());
      }
    }
    // Writing comes after reads, kicks and timers, so a connection touched by several of them
    // writes once with all their effects.
    for (QuicConn* c : touched_) c->writePackets(now, send);
    batch->flush();
    // Must precede reap(), which may free connections these raw pointers refer to.
    touched_.clear();
    for (auto& c : conns_) {
      if (c->takeAccepted()) {
        MutexLock lock(accepted_->mu);
        accepted_->conns.push_back(c);
        accepted_->cv.notifyAll();
      }
    }
    reap();
  }
  const Clock::time_point now = Clock::now();
  const Error why(kErrClosed, "quic transport closed");
  // The closing packets go through the same batch, so the flush has to follow before the thread
  // ends.
  for (auto& c : conns_) c->shutdown(now, send, why);
  batch->flush();
  for (auto& c : conns_) {
    for (const auto& cid : c->cids()) cids_.erase(key(cid));
  }
  conns_.clear();
  touched_.clear();
  MutexLock lock(shared_->mu);
  shared_->kicked.clear();
  shared_->conns = 0;
}

void UdpLoop::reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!(*it)->finished()) {
      ++it;
      continue;
    }
    for (const auto& cid : (*it)->cids()) {
      auto f = cids_.find(key(cid));
      // addCid() overwrites an existing entry, so the ID may by now lead to another connection;
      // that one's entry must stay.
      if (f != cids_.end() && f->second == it->get()) cids_.erase(f);
    }
    it = conns_.erase(it);
  }
  MutexLock lock(shared_->mu);
  shared_->conns = conns_.size();
}

void UdpLoop::route(std::span<const uint8_t> d, const Endpoint& from, Clock::time_point now) {
  auto issued = [this](std::span<const uint8_t> cid) { return cids_.count(key(cid)) > 0; };
  if (!isQuicDatagram(d, issued)) {
    queueRaw(d, from);
    return;
  }
  ngtcp2_version_cid vc{};
  // A short header doesn't carry the length of its connection ID, so the length this side issues
  // is supplied for it.
  if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kIssuedCIDLength) != 0) return;
  auto it = cids_.find(key(std::span<const uint8_t>(vc.dcid, vc.dcidlen)));
  if (it != cids_.end()) {
    QuicConn* c = it->second;
    c->readPacket(d, from, now);
    touch(c);
    return;
  }
  // Only a client Initial may start a connection.
  if (!(d[0] & 0x80) || !opts_.tls.creds) return;
  if (conns_.size() >= kMaxQuicConns) return;
  size_t handshaking = 0;
  // Adds one for an incoming connection still in its handshake; dialled ones don't use up this
  // limit.
  for (const auto& c : conns_) handshaking += c->incoming() && c->handshaking();
  if (handshaking >= kMaxQuicHandshakes) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;
  auto c = QuicConn::accept(params(from, opts_.tls), hd, now);
  if (!c) return;
  conns_.push_back(c.value());
  c.value()->attach(this);
  // ngtcp2_accept only examined the header, so the connection must still be given this first
  // datagram.
  c.value()->readPacket(d, from, now);
  touch(c.value().get());
}

void UdpLoop::queueRaw(std::span<const uint8_t> d, const Endpoint& from) {
  MutexLock lock(raw_->mu);
  if (raw_->count == kRawQueueSlots) return;  // full: dropped
  // The index wraps: with head = 30 and count = 5 the datagram goes into slot 35 % 32 = 3.
  auto& slot = raw_->slots[(raw_->head + raw_->count) % kRawQueueSlots];
  slot.len = std::min(d.size(), kRawDatagramMax);
  std::memcpy(slot.data.data(), d.data(), slot.len);
  slot.from = from;
  ++raw_->count;
  raw_->cv.notifyOne();
}

void UdpLoop::readLoop() {
  std::array<uint8_t, kRawDatagramMax> buf;
  for (;;) {
    size_t len = 0;
    Endpoint from;
    {
      MutexLock lock(raw_->mu);
      while (raw_->count == 0 && !raw_->closed) raw_->cv.wait(lock);
      if (raw_->closed) return;
      auto& slot = raw_->slots[raw_->head];
      len = slot.len;
      // Copied out under the lock so that the handler can run without it, while the I/O thread
      // reuses the slot.
      std::memcpy(buf.data(), slot.data.data(), len);
      from = slot.from;
      raw_->head = (raw_->head + 1) % kRawQueueSlots;
      --raw_->count;
    }
    if (opts_.onDatagram) opts_.onDatagram(std::span<const uint8_t>(buf.data(), len), from);
  }
}

void UdpLoop::acceptLoop() {
  for (;;) {
    std::shared_ptr<QuicConn> c;
    {
      MutexLock lock(accepted_->mu);
      while (accepted_->conns.empty() && !accepted_->closed) accepted_->cv.wait(lock);
      // Closing wins over waiting entries, so close() doesn't have to wait for a backlog of
      // handler calls.
      if (accepted_->closed) return;
      c = std::move(accepted_->conns.front());
      accepted_->conns.pop_front();
    }
    // Read before c is moved into the link, as c is empty afterwards.
    const std::string initiator = c->peer();
    auto link = std::make_shared<QuicLink>(std::move(c), initiator);
    if (opts_.onLink) opts_.onLink(std::move(link));
  }
}

}  // namespace qlm
