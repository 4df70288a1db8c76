// Relaying through a third computer of the account. When the requester A
// cannot reach the target T directly, it asks a computer R that holds
// direct links to both to carry their traffic: A opens a "relay" stream to
// R naming T, R opens a "relayed" stream to T naming A, answers A with
// "ok", and from then on only copies bytes between the two streams. A and T
// run their own TLS handshake (A the client) and multiplexer end to end
// through the pair, so R can neither read nor alter what passes; the
// result is a link of kind "relay" via R on both ends.
//
// Hand-over: readMsg reads exactly one message and no byte more, so the
// bytes of A's TLS greeting that arrive right behind an opening message
// stay in the stream for the handshake that reads it next; no buffered
// reader sits between the message and the handshake.
//
// Bounds on R: a requester may run at most 8 relayed pairs at once and R
// at most 32 in all; a request beyond either is refused with "not reachable
// from here". Each pair costs two threads (the stream's own and one copy
// thread) and two copy buffers of 64 KiB; what the two links buffer for
// its streams is bounded by their multiplexers' windows. A pair lives while
// both streams do: when either end (or either link) ends, the copies end
// and both streams are closed. An idle end-to-end link is ended by its own
// multiplexer's keep-alive on A and T, which closes their streams.
//
// Relays never chain: R refuses a request that came over a relayed link or
// whose target it reaches only through a relay, T closes a "relayed"
// stream that came over a relayed link, and the connection manager never
// relays to a device it already reaches through a relay.
//
// Thread-safe. No lock is held while copying or during I/O; the hooks may
// take the engine's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/stream.h"
#include "core/link/link.h"
#include "core/link/tls_session.h"

namespace qlm {

// The refusals R sends: not allowed, and no usable direct link to T (or no
// room for another pair).
inline constexpr const char* kCannotRelay = "cannot relay to that device";
inline constexpr const char* kNotReachableHere = "not reachable from here";

// Relayed pairs one requester may run through this computer at once, and
// all requesters together.
inline constexpr size_t kRelayPairsPerRequester = 8;
inline constexpr size_t kRelayPairsTotal = 32;

// The bytes each direction of a splice copies at once.
inline constexpr size_t kSpliceBuffer = 64 << 10;

// Copies bytes from `x` to `y` on a thread of its own and from `y` to `x`
// on the calling thread, until either copy ends (end of data or an error);
// that copy closes both streams, once, which ends the other. Returns once
// both copies ended. Without a thread to be had, closes both at once.
void splice(Stream& x, Stream& y);

// The relayed pairs running on this computer, counted per requester.
class RelayPairs {
 public:
  RelayPairs(size_t perRequester, size_t total) : perRequester_(perRequester), total_(total) {}

  // One pair's place; given back when destroyed.
  class Ticket {
   public:
    Ticket(RelayPairs* pairs, std::string requester) : pairs_(pairs), requester_(std::move(requester)) {}
    Ticket(Ticket&& o) noexcept : pairs_(o.pairs_), requester_(std::move(o.requester_)) { o.pairs_ = nullptr; }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (pairs_) pairs_->give(requester_);
    }

   private:
    RelayPairs* pairs_;
    std::string requester_;
  };

  // A place for one more pair of `requester`, or none when it or this
  // computer runs as many as allowed.
  std::optional<Ticket> take(const std::string& requester) EXCLUDES(mu_);
  // The pairs running now.
  size_t running() EXCLUDES(mu_);

 private:
  void give(const std::string& requester) EXCLUDES(mu_);

  const size_t perRequester_;
  const size_t total_;
  Mutex mu_;
  std::map<std::string, size_t> byRequester_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
};

// What relaying needs from the rest of the engine. Each hook is called
// without a lock of the relay's held.
struct RelayHooks {
  std::string self;  // this computer's device ID
  // Whether `id` is on the account's device list.
  std::function<bool(const std::string& id)> listed;
  // The current link to `id`, or null; every current link.
  std::function<std::shared_ptr<Link>(const std::string& id)> link;
  std::function<std::vector<std::shared_ptr<Link>>()> links;
  // Whether `peer`'s last announcement offers relaying and lists `target`
  // among the devices it reaches directly.
  std::function<bool(const std::string& peer, const std::string& target)> offersRelayTo;
  // The name of a device, for log lines.
  std::function<std::string(const std::string& id)> deviceName;
  // The TLS configuration of a handshake expecting device `expected`.
  std::function<Result<TLSConfig>(const std::string& expected)> tlsConfig;
  // Hands a new link to the link table.
  std::function<void(std::shared_ptr<Link> l)> addLink;
};

class Relay {
 public:
  explicit Relay(RelayHooks hooks, size_t perRequester = kRelayPairsPerRequester, size_t total = kRelayPairsTotal)
      : hooks_(std::move(hooks)), pairs_(perRequester, total) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The links through which `target` may be reached: not to `target`, not
  // relayed, and whose peer offers relaying and reaches `target` directly.
  // In no particular order.
  std::vector<std::shared_ptr<Link>> relayCandidates(const std::string& target);

  // On A: asks the peer of `relay` to relay to `target`, runs the TLS
  // handshake with `target` through it and hands the link to the table.
  // Blocks for at most 15 s to open the stream, 20 s for the answer and
  // 15 s for the handshake.
  Status dialViaRelay(Link& relay, const std::string& target);

  // On R: serves a "relay" stream that came over `from`, asking for
  // `target`. Refuses, or copies until the pair ends; closes `s` either way.
  void serveRelay(const Link& from, std::shared_ptr<Stream> s, const std::string& target);

  // On T: serves a "relayed" stream that came over `from`, carrying
  // `requester`'s handshake. Hands the link to the table, or logs why not.
  void acceptRelayed(const Link& from, std::shared_ptr<Stream> s, const std::string& requester);

  // The pairs this computer relays now.
  size_t pairsRunning() { return pairs_.running(); }

 private:
  // Sends A the refusal `why` and closes its stream.
  void refuse(Stream& s, const char* why);

  const RelayHooks hooks_;
  RelayPairs pairs_;
};

// The path of a link relayed through device `via`.
Path relayedPath(const std::string& via);

}  // namespace qlm
