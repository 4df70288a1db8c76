// The hard side's birthday sockets: up to 256 UDP sockets on all IPv4
// addresses at ports the system chooses, each with a hop limit of 3, read
// by one epoll thread. A socket's reading ends with its first valid probe
// of the session (right magic and layout, a request or a reply, this
// session's ID, the session's peer as sender, a MAC that the session key
// confirms), which goes to `onProbe`; everything else is skipped. What happens then (answering
// from that socket with a normal hop limit, claiming it, closing the
// others) is the session's to decide, through sendFrom and claim.
//
// Threads and locks: the reader thread is owned and joined by close (or the
// destructor). The socket table has its own mutex, a leaf, held only for
// table access: sends and reads work on shared references taken under it,
// so a socket closed meanwhile only makes that send or read fail, and its
// descriptor cannot be reused under them. `onProbe` runs on the reader
// thread with no lock held; it may call sendFrom and claim.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "core/base/codec.h"
#include "core/base/fd.h"
#include "core/base/mutex.h"
#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/wan/probe.h"
#include "core/wan/punch_session.h"

namespace qlm {

// Descriptors a birthday run leaves to the rest of the process (links,
// files under transfer, the claimed socket's listener): it opens fewer
// sockets rather than eat into them.
inline constexpr long kBirthdayFdReserve = 128;

class BirthdaySockets {
 public:
  struct Options {
    SessionID sid{};
    std::string peer;  // the only sender accepted
    Bytes key;
    int count = kBirthdaySockets;
    // The first valid probe of socket `via` (numbered from 1), from `from`.
    std::function<void(SocketRef via, const Endpoint& from, const Probe& p)> onProbe;
  };

  // Opens up to `count` sockets, no more than the process can afford
  // (its free descriptors less kBirthdayFdReserve and the two the reader
  // needs), stopping at the first that cannot be opened, and starts
  // reading them. kErrCannotOpenSockets when not one opens (or the reader
  // cannot start).
  static Result<std::unique_ptr<BirthdaySockets>> open(Options opt);
  ~BirthdaySockets();
  BirthdaySockets(const BirthdaySockets&) = delete;
  BirthdaySockets& operator=(const BirthdaySockets&) = delete;

  // The sockets still held.
  size_t size() const EXCLUDES(mu_);
  // The local port of socket `via`; 0 when it is not held.
  uint16_t port(SocketRef via) const EXCLUDES(mu_);
  // One round: `data` to `to` from every socket still held. Send errors are
  // ignored.
  void sendAll(std::span<const uint8_t> data, const Endpoint& to) EXCLUDES(mu_);
  // Raises socket `via`'s hop limit to 64 for good, then sends `data`.
  Status sendFrom(SocketRef via, std::span<const uint8_t> data, const Endpoint& to) EXCLUDES(mu_);
  // Takes socket `via` out and closes every other one; null when `via` is
  // not held. The claimed socket is no longer read here.
  std::shared_ptr<UniqueFd> claim(SocketRef via) EXCLUDES(mu_);
  // Closes every socket still held and stops the reader. Idempotent; not
  // from the reader thread (onProbe).
  void close() EXCLUDES(mu_);

 private:
  struct Sock {
    std::shared_ptr<UniqueFd> fd;
    uint16_t port = 0;
    bool reading = true;
  };
  explicit BirthdaySockets(Options opt) : opt_(std::move(opt)) {}
  void readLoop();
  // Reads what waits on `via`; its first valid probe ends its reading and
  // goes to onProbe.
  void drain(SocketRef via) EXCLUDES(mu_);
  std::shared_ptr<UniqueFd> ref(SocketRef via) const EXCLUDES(mu_);

  const Options opt_;
  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd that ends the reader
  std::thread reader_;
  mutable Mutex mu_;
  std::map<SocketRef, Sock> socks_ GUARDED_BY(mu_);
};

}  // namespace qlm
