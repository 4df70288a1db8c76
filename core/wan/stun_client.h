// STUN binding transactions over the shared UDP socket. The socket's reader
// hands every STUN message to deliver(); stunQuery sends a request through
// the caller's send function and waits for the response with its
// transaction ID.
//
// The waiter table (transaction ID -> one-slot answer) has its own mutex, a
// leaf: deliver takes it only to look up and fill a slot, so a slow or gone
// waiter never stalls the reader, and no lock is held while sending.
#pragma once

#include <functional>
#include <map>
#include <span>

#include "core/base/mutex.h"
#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/wan/stun.h"

namespace qlm {

// Sends one datagram through the shared UDP socket.
using SendDatagram = std::function<Status(std::span<const uint8_t>, const Endpoint&)>;

inline const ErrorKind kErrNoStunReply{"no STUN reply"};

// The retry schedule of one transaction, without I/O: up to three sends,
// each followed by a 400 ms wait; the deadline ends it at any point.
class StunSchedule {
 public:
  static constexpr int kSends = 3;
  static constexpr Duration kWait = std::chrono::milliseconds(400);

  enum class Step {
    send,      // send the request now, then wait
    wait,      // wait for the answer until `until`
    noReply,   // the third wait passed unanswered
    deadline,  // the caller's deadline passed
  };
  struct Next {
    Step step;
    Clock::time_point until{};  // for wait: the end of this wait
  };

  explicit StunSchedule(Clock::time_point deadline) : deadline_(deadline) {}
  // What to do at `now`. A send step counts as done once returned.
  Next next(Clock::time_point now);

 private:
  Clock::time_point deadline_;
  int sent_ = 0;
  Clock::time_point waitEnd_{};
};

class StunClient {
 public:
  StunClient() = default;
  StunClient(const StunClient&) = delete;
  StunClient& operator=(const StunClient&) = delete;

  // One binding transaction with `server`: the public address it saw.
  // Errors: kErrNoStunReply after three unanswered sends, kErrTimeout when
  // `deadline` passes first, kErrClosed after close(). A failed send counts
  // as a lost datagram. The registration is removed however it ends.
  Result<Endpoint> stunQuery(Clock::time_point deadline, const Endpoint& server, const SendDatagram& send)
      EXCLUDES(mu_);

  // Takes one STUN message from the socket's reader. A binding success for
  // a registered transaction fills its waiter unless that one already has
  // an answer (the first stays); anything else is dropped. Never blocks
  // beyond the table lookup.
  void deliver(std::span<const uint8_t> msg, const Endpoint& from) EXCLUDES(mu_);

  // Ends every wait under way and refuses new queries (kErrClosed).
  void close() EXCLUDES(mu_);

  // Transactions registered now.
  size_t pending() const EXCLUDES(mu_);

 private:
  struct Waiter {
    std::optional<Endpoint> answer;
    CondVar cv;
  };

  mutable Mutex mu_;
  std::map<StunTxID, Waiter*> waiting_ GUARDED_BY(mu_);  // each lives on its query's stack
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qlm
