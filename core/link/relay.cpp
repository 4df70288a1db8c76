/*
 * Sets up and runs links that travel through a third computer, with one method for each of the
 * three roles. dialViaRelay sends the request and, on "ok", starts TLS as client on the same
 * stream; serveRelay takes a Ticket, opens the second stream and ends in splice; acceptRelayed
 * answers the handshake as TLS server. The target is told "relayed" before the requester is told
 * "ok", so the requester's first TLS bytes follow an announcement already sent. The streams belong
 * to one call each, while the pair counts are shared by all calls and guarded by their own mutex.
 */
#include "core/link/relay.h"

#include <atomic>
#include <thread>

#include "core/base/log.h"
#include "core/base/thread_group.h"
#include "core/link/msg.h"
#include "core/link/mux_link.h"

namespace qlm {
namespace {

// The relay's time limits: opening the stream to T, writing to either
// side while the pair is set up, A's whole request, and a refusal.
constexpr Duration kRelayOpen = std::chrono::seconds(15);
constexpr Duration kRelayWrite = std::chrono::seconds(10);
constexpr Duration kRelayAsk = std::chrono::seconds(20);
constexpr Duration kRefusalWrite = std::chrono::seconds(5);

// Copies `from` to `to` until either fails, in one fixed buffer.
void copyAll(Stream& from, Stream& to) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kSpliceBuffer]);
  for (;;) {
    auto n = from.read(std::span<uint8_t>(buf.get(), kSpliceBuffer));
    if (!n) return;
    if (!to.write(std::span<const uint8_t>(buf.get(), n.value()))) return;
  }
}

}  // namespace

void splice(Stream& x, Stream& y) {
  std::atomic<bool> closed{false};
  auto closeBoth = [&] {
    // exchange returns the old value: the first copy to end gets false and closes, the second gets
    // true and leaves.
    if (closed.exchange(true)) return;
    x.close();
    y.close();
  };
  std::thread other;
  if (!startThread(other, [&] {
        copyAll(x, y);
        closeBoth();
      })) {
    closeBoth();
    return;
  }
  copyAll(y, x);
  closeBoth();
  // The thread uses x, y and closed from this call by reference, so it must have ended before the
  // call returns.
  other.join();
}

// ---- the pair counts ----

std::optional<RelayPairs::Ticket> RelayPairs::take(const std::string& requester) {
  MutexLock lock(mu_);
  // operator[] adds an entry of 0 for a new requester. If the total is already used up, the entry
  // is erased again below, so refused requesters don't pile up in the map.
  size_t& mine = byRequester_[requester];
  if (running_ >= total_ || mine >= perRequester_) {
    if (mine == 0) byRequester_.erase(requester);
    return std::nullopt;
  }
  ++mine;
  ++running_;
  // Built in place inside the optional. A Ticket's destructor calls give, which takes mu_, so a
  // live ticket must not end while this lock is held.
  return std::optional<Ticket>(std::in_place, this, requester);
}

size_t RelayPairs::running() {
  MutexLock lock(mu_);
  return running_;
}

void RelayPairs::give(const std::string& requester) {
  MutexLock lock(mu_);
  auto it = byRequester_.find(requester);
  // Without an entry neither count changes, which keeps running_ equal to the sum of the map's
  // values.
  if (it == byRequester_.end()) return;
  if (--it->second == 0) byRequester_.erase(it);
  --running_;
}

// ---- relaying ----

Path relayedPath(const std::string& via) { return Path{Path::Kind::relay, via, "", Path::Net::relay}; }

std::vector<std::shared_ptr<Link>> Relay::relayCandidates(const std::string& target) {
  std::vector<std::shared_ptr<Link>> out;
  for (auto& l : hooks_.links()) {
    if (l->peer() == target || l->path().kind == Path::Kind::relay) continue;
    if (hooks_.offersRelayTo(l->peer(), target)) out.push_back(std::move(l));
  }
  return out;
}

Status Relay::dialViaRelay(Link& relay, const std::string& target) {
  auto opened = relay.open(kRelayOpen);
  if (!opened) return opened.error();
  std::shared_ptr<Stream> s(std::move(opened.value()));
  // One absolute deadline covers both sending the request and waiting for the answer.
  s->setDeadline(Clock::now() + kRelayAsk);
  Msg ask = openMsg("relay");
  ask.To = target;
  if (Status st = writeMsg(*s, ask); !st) {
    s->close();
    return st;
  }
  auto answer = readMsg(*s, kOpenMsgLimits);
  if (!answer) {
    s->close();
    return answer.error();
  }
  if (answer->T != "ok") {
    s->close();
    return Error(answer->Err);
  }
  // Left in place, the deadline would still apply to the handshake and to the finished link's
  // traffic.
  s->setDeadline(kNoDeadline);
  auto cfg = hooks_.tlsConfig(target);
  if (!cfg) {
    s->close();
    return cfg.error();
  }
  // From here the stream is the link's connection: secureMux closes it on
  // every error.
  auto l = secureMux(s, cfg.value(), TlsRole::Client, relayedPath(relay.peer()));
  if (!l) return l.error();
  hooks_.addLink(l.value());
  return {};
}

void Relay::refuse(Stream& s, const char* why) {
  // A requester that doesn't read can hold up its own refusal for this long and no longer.
  s.setWriteDeadline(Clock::now() + kRefusalWrite);
  Msg m;
  m.T = "err";
  m.Err = why;
  (void)writeMsg(s, m);
  s.close();
}

void Relay::serveRelay(const Link& from, std::shared_ptr<Stream> s, const std::string& target) {
  const std::string& requester = from.peer();
  if (target == hooks_.self || target == requester || from.path().kind == Path::Kind::relay || !hooks_.listed(target)) {
    refuse(*s, kCannotRelay);
    return;
  }
  std::shared_ptr<Link> toTarget = hooks_.link(target);
  if (!toTarget || toTarget->path().kind == Path::Kind::relay) {
    refuse(*s, kNotReachableHere);
    return;
  }
  // Held until the pair ends.
  std::optional<RelayPairs::Ticket> ticket = pairs_.take(requester);
  // From here on every return gives the place back through the ticket's destructor, also when
  // opening the target's stream fails.
  if (!ticket) {
    refuse(*s, kNotReachableHere);
    return;
  }
  auto opened = toTarget->open(kRelayOpen);
  if (!opened) {
    refuse(*s, kNotReachableHere);
    return;
  }
  std::unique_ptr<Stream> t = std::move(opened.value());
  t->setWriteDeadline(Clock::now() + kRelayWrite);
  Msg hello = openMsg("relayed");
  hello.From = requester;
  if (!writeMsg(*t, hello)) {
    t->close();
    refuse(*s, kNotReachableHere);
    return;
  }
  t->setWriteDeadline(kNoDeadline);
  s->setWriteDeadline(Clock::now() + kRelayWrite);
  Msg ok;
  ok.T = "ok";
  if (!writeMsg(*s, ok)) {
    s->close();
    t->close();
    return;
  }
  // Lifts the read limit too, since s may still carry one from its opening message and the copying
  // has no time limit.
  s->setDeadline(kNoDeadline);
  logf("relaying between %s and %s", hooks_.deviceName(requester).c_str(), hooks_.deviceName(target).c_str());
  splice(*s, *t);
}

void Relay::acceptRelayed(const Link& from, std::shared_ptr<Stream> s, const std::string& requester) {
  // Relays never chain.
  if (from.path().kind == Path::Kind::relay) {
    // Closed without a message: the requester may already be in its handshake and would take any
    // text as TLS bytes.
    s->close();
    return;
  }
  s->setDeadline(kNoDeadline);
  auto cfg = hooks_.tlsConfig(requester);
  // The configuration expects requester, the far end, while the path names from.peer(), the
  // computer that only carries the bytes.
  Result<std::shared_ptr<MuxLink>> l = cfg ? secureMux(s, cfg.value(), TlsRole::Server, relayedPath(from.peer()))
                                           : Result<std::shared_ptr<MuxLink>>(cfg.error());
  if (!l) {
    // When tlsConfig failed, secureMux never ran and s is still open, so it has to be closed here.
    s->close();
    logf("relayed connection from %s via %s: %s", hooks_.deviceName(requester).c_str(),
         hooks_.deviceName(from.peer()).c_str(), l.error().message().c_str());
    return;
  }
  hooks_.addLink(l.value());
}

}  // namespace qlm
