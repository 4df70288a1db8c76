// QUIC listeners on claimed birthday sockets. The birthday socket that got
// the peer's probe through the hard NAT is the only way in for that peer:
// the easy side dials QUIC to the public address the socket's mapping
// showed. So the socket gets a UdpLoop of its own whose peer check accepts
// only the session's peer (any other device is refused like an
// unauthenticated connection); its links go to the same handler as the
// main loop's. Datagrams that are not QUIC are dropped there: the session
// needs nothing more from that socket once it is claimed.
//
// A listener lives until the links it accepted have ended, or kClaimWait if
// none comes; at most kMaxBirthdayListeners run at once, more are refused.
//
// Threads: each listener's loop (udp_loop.h), and one reaper thread that
// runs while listeners exist and closes the ones that are done; close ends
// them all and joins every thread. Locks: mu_ guards the table and is held
// only for table access (and the loops' connection counts, a leaf below
// it); loops are started and closed outside it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/base/thread_group.h"
#include "core/link/tls_session.h"
#include "core/wan/udp_loop.h"

namespace qlm {

inline const ErrorKind kErrTooManyListeners{"too many birthday listeners"};

// How long a listener waits for the peer's connection.
inline constexpr Duration kClaimWait = std::chrono::seconds(20);
inline constexpr size_t kMaxBirthdayListeners = 4;
// How often the reaper looks for listeners whose links have ended.
inline constexpr Duration kListenerCheckEvery = std::chrono::milliseconds(500);

class BirthdayListeners {
 public:
  struct Options {
    // The TLS configuration of a handshake expecting a device: credentials
    // and trust.
    std::function<Result<TLSConfig>(const std::string& expected)> tls;
    bool forceRelayOnly = false;
    // Each link accepted on a listener (its loop's accept thread).
    UdpLoop::LinkHandler onLink;
    size_t max = kMaxBirthdayListeners;
    Duration wait = kClaimWait;
  };

  explicit BirthdayListeners(Options opt) : opt_(std::move(opt)) {}
  ~BirthdayListeners() { close(); }
  BirthdayListeners(const BirthdayListeners&) = delete;
  BirthdayListeners& operator=(const BirthdayListeners&) = delete;

  // Listens for QUIC from `peer` on the claimed socket `sock`, which it
  // takes over (the socket closes with the listener). Errors, after which
  // the socket is closed: kErrClosed after close, "too many birthday
  // listeners" beyond the bound, the TLS configuration's or the loop's.
  Status listen(std::shared_ptr<UniqueFd> sock, const std::string& peer) EXCLUDES(mu_);

  // Listeners running now.
  size_t size() const EXCLUDES(mu_);
  // The local ports of the listeners running now (for tests).
  std::vector<uint16_t> ports() const EXCLUDES(mu_);

  // Closes every listener (their links end) and joins every thread.
  // Idempotent; not from a listener's link handler.
  void close() EXCLUDES(mu_);

 private:
  struct Listener {
    std::string peer;
    std::unique_ptr<UdpLoop> loop;
    Clock::time_point until;  // closed then unless a link came
    std::shared_ptr<std::atomic<bool>> linked;
  };
  void reapLoop() EXCLUDES(mu_);

  const Options opt_;
  mutable Mutex mu_;
  CondVar cv_;
  std::vector<Listener> list_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool reaping_ GUARDED_BY(mu_) = false;  // the reaper thread runs
  ThreadGroup threads_;                   // the reaper
};

}  // namespace qlm
