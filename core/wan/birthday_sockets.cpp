/*
 * Opens a batch of UDP sockets, registers each with one epoll under its number, and hands the
 * first authenticated probe of each to a callback. open fills the table before it starts the
 * reader; readLoop then passes each ready number to drain, which looks the socket up again because
 * claim may have removed it since. The table shares its descriptors by reference count, so senders
 * copy references under mu_ and do the system calls after releasing it. close wakes and joins the
 * reader before it drops the sockets.
 */
#include "core/wan/birthday_sockets.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "core/base/fd_limit.h"
#include "core/base/thread_group.h"
#include "core/wan/udp_socket.h"

namespace qlm {

namespace {

// A stop request carries this epoll tag; sockets are tagged with their
// number, from 1.
constexpr uint32_t kWakeTag = 0;
// Datagrams taken from one socket per readiness, so a flooded socket
// cannot starve the others (epoll reports the rest again).
constexpr int kReadsPerTurn = 64;
// The reader's own descriptors: its epoll and its eventfd.
constexpr long kReaderFds = 2;

// Binds to port 0, so the system picks the port and getsockname has to read it back. The hop limit
// is lowered here, before any probe can leave the socket. On an early return UniqueFd closes the
// descriptor.
Result<std::pair<UniqueFd, uint16_t>> openOne() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::sys("listen udp", errno);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return Error::sys("listen udp", errno);
  socklen_t len = sizeof sin;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) return Error::sys("listen udp", errno);
  setTTL(fd.get(), kBirthdayHops);
  return std::make_pair(std::move(fd), ntohs(sin.sin_port));
}

// Retries only when a signal interrupts the call. The sockets do not block, so a full send buffer
// comes back as an error instead of a wait. An address with no IPv4 form fails before sending.
Status sendOn(int fd, std::span<const uint8_t> data, const Endpoint& to) {
  sockaddr_storage ss;
  const socklen_t len = to.toSockaddr(ss, AF_INET);
  if (len == 0) return Error::sys("write udp " + to.text(), EAFNOSUPPORT);
  for (;;) {
    if (::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len) >= 0) return {};
    if (errno != EINTR) return Error::sys("write udp " + to.text(), errno);
  }
}

}  // namespace

Result<std::unique_ptr<BirthdaySockets>> BirthdaySockets::open(Options opt) {
  if (const long spare = freeDescriptors(); spare >= 0) {
    // With 300 descriptors free, at most 300 - 2 - 128 = 170 sockets are opened; with 130 or fewer
    // the count falls below 1 and open fails. A negative answer from freeDescriptors leaves the
    // requested count alone.
    opt.count = static_cast<int>(std::min<long>(opt.count, spare - kReaderFds - kBirthdayFdReserve));
  }
  if (opt.count < 1) return Error(kErrCannotOpenSockets);
  std::unique_ptr<BirthdaySockets> b(new BirthdaySockets(std::move(opt)));
  b->epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  b->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!b->epoll_.valid() || !b->wake_.valid()) return Error(kErrCannotOpenSockets);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kWakeTag;
  if (::epoll_ctl(b->epoll_.get(), EPOLL_CTL_ADD, b->wake_.get(), &ev) != 0) return Error(kErrCannotOpenSockets);
  {
    MutexLock lock(b->mu_);
    for (SocketRef k = 1; k <= b->opt_.count; ++k) {
      auto s = openOne();
      if (!s) break;
      ev.data.u32 = static_cast<uint32_t>(k);
      // A failure here ends the batch but keeps the sockets already in the table; the one just
      // opened closes with `s`.
      if (::epoll_ctl(b->epoll_.get(), EPOLL_CTL_ADD, s->first.get(), &ev) != 0) break;
      b->socks_[k] = Sock{std::make_shared<UniqueFd>(std::move(s->first)), s->second};
    }
    if (b->socks_.empty()) return Error(kErrCannotOpenSockets);
  }
  // Started last, so the reader finds the epoll, the eventfd and the table complete.
  if (!startThread(b->reader_, [p = b.get()] { p->readLoop(); })) return Error(kErrCannotOpenSockets);
  return b;
}

BirthdaySockets::~BirthdaySockets() { close(); }

void BirthdaySockets::close() {
  // Not joinable after an earlier close, or when open gave up before starting the reader; wake_
  // may then be invalid and must not be written.
  if (reader_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    reader_.join();
  }
  // Declared before the lock, so it is destroyed after it and the descriptors close with mu_
  // released.
  std::map<SocketRef, Sock> gone;
  MutexLock lock(mu_);
  gone.swap(socks_);
}

size_t BirthdaySockets::size() const {
  MutexLock lock(mu_);
  return socks_.size();
}

uint16_t BirthdaySockets::port(SocketRef via) const {
  MutexLock lock(mu_);
  auto it = socks_.find(via);
  return it == socks_.end() ? 0 : it->second.port;
}

std::shared_ptr<UniqueFd> BirthdaySockets::ref(SocketRef via) const {
  MutexLock lock(mu_);
  auto it = socks_.find(via);
  return it == socks_.end() ? nullptr : it->second.fd;
}

void BirthdaySockets::sendAll(std::span<const uint8_t> data, const Endpoint& to) {
  std::vector<std::shared_ptr<UniqueFd>> fds;
  {
    MutexLock lock(mu_);
    for (auto& [k, s] : socks_) fds.push_back(s.fd);
  }
  // Sent without the lock, so a slow round does not hold up claim or the reader. The copied
  // references keep each descriptor open until the round ends.
  for (auto& fd : fds) (void)sendOn(fd->get(), data, to);
}

Status BirthdaySockets::sendFrom(SocketRef via, std::span<const uint8_t> data, const Endpoint& to) {
  auto fd = ref(via);
  if (!fd) return Error(kErrClosed);
  // Must come before the send, or this datagram too would expire after a few hops. Later sendAll
  // rounds from this socket also use the raised limit.
  setTTL(fd->get(), kNormalHops);
  return sendOn(fd->get(), data, to);
}

std::shared_ptr<UniqueFd> BirthdaySockets::claim(SocketRef via) {
  std::map<SocketRef, Sock> others;  // closed when this returns, outside the lock
  MutexLock lock(mu_);
  auto it = socks_.find(via);
  if (it == socks_.end()) return nullptr;
  std::shared_ptr<UniqueFd> fd = std::move(it->second.fd);
  // The claimed descriptor stays open, so epoll would go on reporting it unless it is removed.
  // When reading is false, drain has already removed it.
  if (it->second.reading) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd->get(), nullptr);
  socks_.erase(it);
  others.swap(socks_);
  return fd;
}

void BirthdaySockets::readLoop() {
  std::array<epoll_event, 64> events;
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      // Leaves the rest of the batch unread, since the object is closing.
      if (events[i].data.u32 == kWakeTag) return;
      drain(static_cast<SocketRef>(events[i].data.u32));
    }
  }
}

void BirthdaySockets::drain(SocketRef via) {
  std::shared_ptr<UniqueFd> fd;
  {
    MutexLock lock(mu_);
    auto it = socks_.find(via);
    if (it == socks_.end() || !it->second.reading) return;
    fd = it->second.fd;
  }
  std::array<uint8_t, kBirthdayReadBuffer> buf;
  for (int i = 0; i < kReadsPerTurn; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t got = ::recvfrom(fd->get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more now, or the socket is gone
    }
    auto from = endpointFrom(reinterpret_cast<sockaddr*>(&ss), len);
    auto p = parseProbe(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
    // The MAC is checked last, so a datagram failing any cheaper test costs no MAC computation.
    if (!from || !p || (p->kind != kProbeRequest && p->kind != kProbeReply) || p->sid != opt_.sid ||
        p->from != opt_.peer || !checkMAC(opt_.key, *p)) {
      continue;
    }
    {
      MutexLock lock(mu_);
      auto it = socks_.find(via);
      // Looked up again because claim may have taken the socket while the datagram was being read.
      // Clearing `reading` under the same lock limits onProbe to one call per socket.
      if (it == socks_.end() || !it->second.reading) return;
      it->second.reading = false;
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd->get(), nullptr);
    }
    // Called after the lock is released, since the handler may call sendFrom or claim, which take
    // mu_. The socket stays in the table for them.
    if (opt_.onProbe) opt_.onProbe(via, *from, *p);
    return;
  }
}

}  // namespace qlm
