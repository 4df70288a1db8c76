/*
 * Decides when each device is tried and runs the attempts. The thread in run calls pass, which
 * marks due devices busy and spawns an attempt for each; attempt goes through the dialers in
 * tryConnect and writes the outcome back to the device's record, which the next pass reads. The
 * records in st_ are shared between these threads under mu_, and busy keeps a device to one
 * attempt at a time. The dialing itself runs without mu_.
 */
#include "core/link/connector.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/thread_group.h"

namespace qlm {
namespace {

// A poke is followed by this pause, so that a burst of pokes makes one pass.
constexpr Duration kPokeSettle = std::chrono::milliseconds(100);

// Expects an IPv4 or IPv6 address: whatever is not AF_INET is read as IPv6.
bool linkLocalOrLoopback(const struct sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 16) == 0xa9fe;  // 127/8, 169.254/16
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a);
}

ConnectorHooks dialersByRank(ConnectorHooks h) {
  std::stable_sort(
      h.dialers.begin(), h.dialers.end(),
      [](const std::shared_ptr<Dialer>& a, const std::shared_ptr<Dialer>& b) { return a->rank() < b->rank(); });
  return h;
}

}  // namespace

Duration nextBackoff(Duration current) {
  if (current <= Duration::zero()) return kFirstBackoff;
  // From 10 s the steps are 20, 40 and so on to 1280 s; the next doubling, 2560 s, is cut to 1800
  // s.
  return std::min<Duration>(current * 2, kMaxBackoff);
}

std::string networkFingerprint() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::vector<std::string> addrs;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    const struct sockaddr* sa = i->ifa_addr;
    if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) || linkLocalOrLoopback(sa)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = sa->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    if (::inet_ntop(sa->sa_family, raw, buf, sizeof buf)) addrs.emplace_back(buf);
  }
  ::freeifaddrs(list);
  // Sorted so that a mere change in the order of interfaces does not look like a new network.
  std::sort(addrs.begin(), addrs.end());
  std::string out;
  for (const std::string& a : addrs) out += (out.empty() ? "" : ",") + a;
  return out;
}

Connector::Connector(ConnectorHooks hooks) : hooks_(dialersByRank(std::move(hooks))) {}

std::unique_ptr<Connector> Connector::manual(ConnectorHooks hooks) {
  std::unique_ptr<Connector> c(new Connector(std::move(hooks)));
  MutexLock lock(c->mu_);
  // The starting value run compares with; left empty, the first check would report a change.
  c->netFP_ = c->hooks_.fingerprint();
  return c;
}

std::unique_ptr<Connector> Connector::start(ConnectorHooks hooks) {
  std::unique_ptr<Connector> c = manual(std::move(hooks));
  // Without a thread (logged once) only the LAN listener and beacons make
  // links.
  (void)startThread(c->thread_, [p = c.get()] { p->run(); });
  return c;
}

Connector::~Connector() { close(); }

void Connector::close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  stop_.fire();
  // The manager's thread goes first, as its passes spawn attempts. Both joins happen without mu_,
  // which an attempt needs to record its end.
  if (thread_.joinable()) thread_.join();
  attempts_.closeAndJoin();
}

void Connector::poke() { poke_.send(); }

void Connector::resetAll() {
  {
    MutexLock lock(mu_);
    for (auto& [id, r] : st_) {
      r.nextTry = {};
      r.backoff = {};
      // Lets a device linked through a relay try for a direct path at once, too.
      r.lastDirect = {};
    }
  }
  poke();
}

void Connector::resetPeer(const std::string& id) {
  {
    MutexLock lock(mu_);
    auto it = st_.find(id);
    if (it != st_.end()) {
      it->second.nextTry = {};
      it->second.backoff = {};
    }
  }
  poke();
}

void Connector::setErr(const std::string& id, const std::string& text) {
  MutexLock lock(mu_);
  st_[id].lastErr = text;
}

std::optional<ConnRecord> Connector::record(const std::string& id) {
  MutexLock lock(mu_);
  auto it = st_.find(id);
  if (it == st_.end()) return std::nullopt;
  return it->second;
}

void Connector::run() {
  Clock::time_point fpTaken = Clock::now();
  for (;;) {
    if (Clock::now() - fpTaken > kFingerprintEvery) {
      fpTaken = Clock::now();
      std::string fp = hooks_.fingerprint();
      bool changed = false;
      {
        MutexLock lock(mu_);
        if (fp != netFP_) {
          netFP_ = fp;
          changed = true;
        }
      }
      if (changed) {
        logf("network changed; trying every device again");
        resetAll();
        if (hooks_.networkChanged) hooks_.networkChanged();
      }
    }
    pass(Clock::now());
    const int woke = waitFirst({&poke_, &stop_}, kConnectorPass);
    // The result is the index in the list: 0 for a poke, 1 for stop.
    if (woke == 1 || stop_.fired()) return;
    if (woke == 0) {
      (void)poke_.take();
      if (stop_.wait(kPokeSettle)) return;
      (void)poke_.take();  // the burst's later pokes are served by this pass
    }
  }
}

void Connector::pass(Clock::time_point now) {
  if (stop_.fired() || !hooks_.active()) return;
  std::vector<std::pair<Device, bool>> due;  // device, whether it has a relayed link
  for (const Device& d : hooks_.devices()) {
    if (d.ID == hooks_.ownID) continue;
    const int r = hooks_.linkRank(d.ID);
    const bool reachable = d.Online || !hooks_.lanAddr(d.ID).empty();
    MutexLock lock(mu_);
    if (closed_) return;
    ConnRecord& rec = st_[d.ID];
    if (r > 2) {
      rec.backoff = {};
      rec.waiting = false;
      rec.lastErr.clear();
      continue;
    }
    if (rec.busy || now < rec.nextTry || !reachable) continue;
    const bool hadRelay = r > 0;
    // A zero lastDirect (none yet, or cleared by resetAll) does not hold the attempt back.
    if (hadRelay && rec.lastDirect != Clock::time_point{} && now - rec.lastDirect < hooks_.directRetry) continue;
    // Set under the same lock as the test above, so no other pass can pick the device before
    // attempt clears it.
    rec.busy = true;
    due.emplace_back(d, hadRelay);
  }
  for (auto& [d, hadRelay] : due) {
    if (attempts_.spawn([this, d = d, hadRelay = hadRelay, now] { attempt(d, hadRelay, now); })) continue;
    // Closing (nothing more is attempted), or no thread to be had (logged
    // once; the next walk tries again).
    MutexLock lock(mu_);
    // Without this the device would stay busy and never be tried again.
    st_[d.ID].busy = false;
  }
}

void Connector::attempt(const Device& d, bool hadRelay, Clock::time_point now) {
  const Clock::time_point began = Clock::now();
  const bool made = tryConnect(d, hadRelay, now);
  // The end of the attempt on the pass's clock: its start plus the time it
  // took.
  const Clock::time_point ended = now + (Clock::now() - began);
  {
    MutexLock lock(mu_);
    ConnRecord& rec = st_[d.ID];
    rec.busy = false;
    if (hadRelay) rec.lastDirect = ended;
    // A link the other side made meanwhile counts as well, and so does a relayed link that is
    // still up: then directRetry, not the back-off, spaces the attempts.
    if (made || hooks_.linkRank(d.ID) > 0) {
      rec.backoff = {};
      rec.waiting = false;
    } else {
      rec.backoff = nextBackoff(rec.backoff);
      // With a pass at T, 4 s of dialing and a first back-off of 10 s, the next try is at T + 14
      // s.
      rec.nextTry = ended + rec.backoff;
      rec.waiting = true;
    }
  }
  hooks_.notify();
}

bool Connector::tryConnect(const Device& d, bool hadRelay, Clock::time_point now) {
  // One deadline for all dialers: time spent by an early one is taken from the later ones.
  const Clock::time_point deadline = now + kAttemptDeadline;
  for (const std::shared_ptr<Dialer>& dialer : hooks_.dialers) {
    if (stop_.fired()) return false;
    // Relaying is never stacked on a relayed link.
    if (hadRelay && dialer->relays()) return false;
    if (dialer->due(d, now) && dialer->dial(d, deadline)) return true;
  }
  // The rank may still show the old relayed link here, so it can't tell success.
  if (hadRelay) return false;
  return hooks_.linkRank(d.ID) > 0;
}

}  // namespace qlm
