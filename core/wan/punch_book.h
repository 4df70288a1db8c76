// The table of running hole-punching sessions, keyed by session ID text,
// and the per-peer rules that keep a peer's signals from costing more than
// one session's worth of work:
//   - at most one responder session per peer: a new offer from the peer
//     replaces its previous responder, which the caller then ends;
//   - a new responder at most every 5 s per peer; offers in between change
//     nothing but the time noted for offeredWithin;
//   - a repeated offer (same session ID) creates nothing.
// Sessions this side started (the initiator's) are not limited: the
// connection manager paces those. Time is an argument; the mutex is a leaf
// held only for table access. `S` is the driver's session type.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/sync.h"

namespace qlm {

inline constexpr Duration kOfferSpacing = std::chrono::seconds(5);

enum class OfferVerdict {
  start,    // a new responder session was made
  repeat,   // a session with this ID exists already
  tooSoon,  // this peer's last responder started less than 5 s ago
};

template <class S>
class PunchBook {
 public:
  struct OfferResult {
    OfferVerdict verdict = OfferVerdict::repeat;
    std::shared_ptr<S> session;   // start: the new session, registered
    std::shared_ptr<S> replaced;  // start: the peer's previous responder, now out of the table
  };

  // An "offer" with ID `sid` arrived from `peer` at `now`: notes the time,
  // then applies the rules above; on start `make` creates the session
  // (under the table's lock, so it must only construct).
  OfferResult offer(const std::string& peer, const std::string& sid, Clock::time_point now,
                    const std::function<std::shared_ptr<S>()>& make) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    offers_[peer] = now;
    OfferResult r;
    if (sessions_.count(sid) != 0) return r;
    auto last = lastResponder_.find(peer);
    if (last != lastResponder_.end() && now - last->second < kOfferSpacing) {
      r.verdict = OfferVerdict::tooSoon;
      return r;
    }
    lastResponder_[peer] = now;
    if (auto old = responders_.find(peer); old != responders_.end()) {
      auto it = sessions_.find(old->second);
      if (it != sessions_.end()) {
        r.replaced = std::move(it->second.session);
        sessions_.erase(it);
      }
    }
    r.verdict = OfferVerdict::start;
    r.session = make();
    sessions_[sid] = Entry{peer, r.session};
    responders_[peer] = sid;
    return r;
  }

  // Registers a session this side started; false when the ID is taken.
  bool add(const std::string& sid, const std::string& peer, std::shared_ptr<S> s) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return sessions_.emplace(sid, Entry{peer, std::move(s)}).second;
  }

  // The session registered under `sid` when its peer is `from`.
  std::shared_ptr<S> find(const std::string& sid, const std::string& from) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end() || it->second.peer != from) return nullptr;
    return it->second.session;
  }

  // Whether a session is registered under `sid`, whoever its peer.
  bool has(const std::string& sid) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return sessions_.count(sid) != 0;
  }

  // Every registered session.
  std::vector<std::shared_ptr<S>> all() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<std::shared_ptr<S>> out;
    for (auto& [sid, e] : sessions_) out.push_back(e.session);
    return out;
  }

  // Takes `sid` out of the table if the entry still refers to `s`.
  void remove(const std::string& sid, const S* s) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end() || it->second.session.get() != s) return;
    auto r = responders_.find(it->second.peer);
    if (r != responders_.end() && r->second == sid) responders_.erase(r);
    sessions_.erase(it);
  }

  // Whether `peer` sent an offer less than `span` before `now`.
  bool offeredWithin(const std::string& peer, Duration span, Clock::time_point now) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = offers_.find(peer);
    return it != offers_.end() && now - it->second < span;
  }

  size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return sessions_.size();
  }

 private:
  struct Entry {
    std::string peer;
    std::shared_ptr<S> session;
  };
  mutable Mutex mu_;
  std::map<std::string, Entry> sessions_ GUARDED_BY(mu_);
  // Keyed by device ID; only devices in the device table send signals.
  std::map<std::string, std::string> responders_ GUARDED_BY(mu_);  // peer -> its responder's ID
  std::map<std::string, Clock::time_point> lastResponder_ GUARDED_BY(mu_);
  std::map<std::string, Clock::time_point> offers_ GUARDED_BY(mu_);
};

}  // namespace qlm
