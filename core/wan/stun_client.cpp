/*
 * Runs STUN transactions whose replies arrive on another thread. stunQuery() registers a waiter
 * under a fresh transaction ID, then does what StunSchedule tells it, sending or waiting, until it
 * has a result. deliver() finds the waiter by ID and wakes it, and close() wakes them all. The
 * mutex guards the table, the answers and the closed flag.
 */
#include "core/wan/stun_client.h"

#include <algorithm>

#include "core/base/log.h"

namespace qlm {

// Without an answer, sends fall at 0, 400 and 800 ms and noReply comes at 1200 ms. With a deadline
// at 1000 ms the third wait is cut to 1000, and the deadline step follows, because the deadline is
// tested first.
StunSchedule::Next StunSchedule::next(Clock::time_point now) {
  if (now >= deadline_) return {Step::deadline};
  if (sent_ > 0 && now < waitEnd_) return {Step::wait, std::min(waitEnd_, deadline_)};
  if (sent_ == kSends) return {Step::noReply};
  ++sent_;
  waitEnd_ = now + kWait;
  return {Step::send};
}

Result<Endpoint> StunClient::stunQuery(Clock::time_point deadline, const Endpoint& server, const SendDatagram& send) {
  Waiter w;
  StunRequest req;
  {
    MutexLock lock(mu_);
    if (closed_) return Error(kErrClosed);
    // The ID must be new to the table: emplace() keeps an existing entry, so a second query with
    // that ID would never be registered.
    do {
      req = stunRequest();
    } while (waiting_.count(req.txid) != 0);
    // Registered before the first send, so even an immediate reply finds its waiter.
    waiting_.emplace(req.txid, &w);
  }

  StunSchedule schedule(deadline);
  std::optional<Result<Endpoint>> result;
  while (!result) {
    const StunSchedule::Next n = schedule.next(Clock::now());
    switch (n.step) {
      case StunSchedule::Step::send: {
        Status st = send(req.bytes, server);
        if (!st) debugf("stun: send to %s: %s", server.text().c_str(), st.error().message().c_str());
        break;
      }
      case StunSchedule::Step::wait: {
        MutexLock lock(mu_);
        while (!w.answer && !closed_ && Clock::now() < n.until) w.cv.waitUntil(lock, n.until);
        if (w.answer) {
          result = *w.answer;
        } else if (closed_) {
          result = Error(kErrClosed);
        }
        break;
      }
      case StunSchedule::Step::noReply:
        result = Error(kErrNoStunReply);
        break;
      case StunSchedule::Step::deadline:
        result = Error(kErrTimeout);
        break;
    }
  }

  MutexLock lock(mu_);
  // An answer that arrived after the last wait still counts.
  if (!result->ok() && w.answer) result = *w.answer;
  // The table points at `w` on this stack, so the entry has to go, under the lock, before the
  // function returns.
  waiting_.erase(req.txid);
  return std::move(*result);
}

void StunClient::deliver(std::span<const uint8_t> msg, const Endpoint& from) {
  (void)from;  // a response is matched by its transaction ID alone
  // Parsed before the lock is taken, which keeps the locked part down to the lookup and the slot.
  auto mapped = parseSTUNResponse(msg);
  if (!mapped) return;
  const StunTxID id = stunTxID(msg);
  MutexLock lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end() || it->second->answer) return;
  it->second->answer = *mapped;
  it->second->cv.notifyOne();
}

void StunClient::close() {
  MutexLock lock(mu_);
  closed_ = true;
  for (auto& [id, w] : waiting_) w->cv.notifyOne();
}

size_t StunClient::pending() const {
  MutexLock lock(mu_);
  return waiting_.size();
}

}  // namespace qlm
