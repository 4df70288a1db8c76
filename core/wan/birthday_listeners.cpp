#include "core/wan/birthday_listeners.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "core/base/log.h"
#include "core/wan/birthday.h"
#include "core/wan/quic_link.h"

namespace qlm {

Status BirthdayListeners::listen(std::shared_ptr<UniqueFd> sock, const std::string& peer) {
  {
    MutexLock lock(mu_);
    if (closed_) return Error(kErrClosed);
    if (list_.size() >= opt_.max) return Error(kErrTooManyListeners);
  }
  if (!sock || !sock->valid()) return Error(kErrClosed);
  // The loop owns a descriptor of its own: other holders of the shared one
  // (a birthday reader finishing its turn) may still use theirs, and it
  // closes with the last of them.
  UniqueFd own(::fcntl(sock->get(), F_DUPFD_CLOEXEC, 0));
  const int dupErr = errno;
  sock.reset();
  if (!own.valid()) return Error::sys("udp socket", dupErr);
  auto adopted = UdpSocket::adopt(std::move(own));
  if (!adopted) return adopted.error();
  // A socket claimed by a reply (no request to answer from it) still has
  // the hop limit that keeps probes short of the peer's NAT; QUIC must get
  // through.
  setTTL(adopted->fd(), kNormalHops);
  if (!opt_.tls) return Error("no TLS configuration");
  auto tls = opt_.tls(peer);
  if (!tls) return tls.error();

  auto linked = std::make_shared<std::atomic<bool>>(false);
  UdpLoop::Options lo;
  lo.tls = std::move(tls.value());
  lo.tls.expected = peer;  // only the session's peer gets in
  lo.forceRelayOnly = opt_.forceRelayOnly;
  lo.onLink = [linked, onLink = opt_.onLink](std::shared_ptr<QuicLink> l) {
    linked->store(true);
    if (onLink) onLink(std::move(l));
  };
  auto loop = UdpLoop::start(std::move(adopted.value()), std::move(lo));
  if (!loop) return loop.error();

  std::unique_ptr<UdpLoop> refused;
  Status st;
  bool startReaper = false;
  {
    MutexLock lock(mu_);
    if (closed_ || list_.size() >= opt_.max) {
      st = closed_ ? Error(kErrClosed) : Error(kErrTooManyListeners);
      refused = std::move(loop.value());
    } else {
      list_.push_back(Listener{peer, std::move(loop.value()), Clock::now() + opt_.wait, linked});
      cv_.notifyAll();
      startReaper = !reaping_;
      reaping_ = true;
    }
  }
  if (refused) {
    refused->close();
    return st;
  }
  if (startReaper && !threads_.spawn([this] { reapLoop(); })) {
    // No reaper (or close came meanwhile): nothing would close this
    // listener in time, so it goes now.
    std::vector<Listener> gone;
    bool closed = false;
    {
      MutexLock lock(mu_);
      reaping_ = false;
      gone.swap(list_);
      closed = closed_;
    }
    for (Listener& l : gone) l.loop->close();
    return closed ? Error(kErrClosed) : Error("cannot start a thread");
  }
  return okStatus();
}

size_t BirthdayListeners::size() const {
  MutexLock lock(mu_);
  return list_.size();
}

std::vector<uint16_t> BirthdayListeners::ports() const {
  MutexLock lock(mu_);
  std::vector<uint16_t> out;
  for (const Listener& l : list_) out.push_back(l.loop->port());
  return out;
}

void BirthdayListeners::close() {
  std::vector<Listener> all;
  {
    MutexLock lock(mu_);
    closed_ = true;
    all.swap(list_);
    cv_.notifyAll();
  }
  for (Listener& l : all) l.loop->close();
  threads_.closeAndJoin();
}

void BirthdayListeners::reapLoop() {
  for (;;) {
    std::vector<Listener> gone;
    {
      MutexLock lock(mu_);
      if (closed_ || list_.empty()) {
        reaping_ = false;
        return;
      }
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (auto it = list_.begin(); it != list_.end();) {
        // A listener is done once its links have all ended (the loop forgot
        // their connections), or when none came in time.
        const bool done = it->linked->load() ? it->loop->connections() == 0 : now >= it->until;
        if (done) {
          gone.push_back(std::move(*it));
          it = list_.erase(it);
          continue;
        }
        // Links come and end without telling: polled.
        next = std::min({next, now + kListenerCheckEvery, it->until});
        ++it;
      }
      if (gone.empty()) {
        cv_.waitUntil(lock, next);
        continue;
      }
    }
    for (Listener& l : gone) {
      debugf("birthday listener on port %u for %s closed", l.loop->port(), l.peer.c_str());
      l.loop->close();
    }
  }
}

}  // namespace qlm
