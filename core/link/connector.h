// The connection manager: keeps a link to every other computer of the
// account that can be reached, preferring a direct one. One thread walks the
// device list every 3 s and whenever it is poked, and starts an attempt (on
// a thread of its own) for each device that has no LAN or direct link, is
// reachable (listed online by the mesh service, or heard on the LAN within
// 15 s) and is not waiting out a back-off. Failed attempts back off from
// 10 s, doubling, to 30 minutes; a change of this computer's network
// addresses makes every device due again.
//
// An attempt asks the dialers (dialer.h), in rank order, which of them has
// something to try, and lets each dial in turn until one makes a link.
//
// Lock order: the connector's mutex before the engine's (the hooks may take
// the engine's lock; the engine never calls in while holding it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/base/thread_group.h"
#include "core/link/dialer.h"
#include "core/proto/device.h"

namespace qlm {

inline constexpr Duration kConnectorPass = std::chrono::seconds(3);
inline constexpr Duration kFirstBackoff = std::chrono::seconds(10);
inline constexpr Duration kMaxBackoff = std::chrono::minutes(30);
inline constexpr Duration kFingerprintEvery = std::chrono::seconds(15);
// A device linked only through a relay is tried for a direct path at most
// this often.
inline constexpr Duration kDirectRetry = std::chrono::minutes(10);
// The time the dialers of one attempt have to set up a connection.
inline constexpr Duration kAttemptDeadline = std::chrono::seconds(30);

// The back-off after one more failure: 10 s after none, then doubling, at
// most 30 minutes.
Duration nextBackoff(Duration current);

// The addresses of this computer's interfaces, leaving out loopback and
// link-local unicast ones, sorted and joined with ",".
std::string networkFingerprint();

// What the manager knows of one device.
struct ConnRecord {
  bool busy = false;               // an attempt is running
  Clock::time_point nextTry{};     // no attempt starts before this
  Duration backoff{};              // the current back-off (0: none)
  Clock::time_point lastDirect{};  // last direct attempt while only relayed
  bool waiting = false;            // the last attempt failed
  std::string lastErr;             // why the last attempt over the internet failed
};

struct ConnectorHooks {
  std::string ownID;
  // The ways to reach a device; the manager tries them by rank, lowest
  // first (equal ranks in the order given).
  std::vector<std::shared_ptr<Dialer>> dialers;
  // The account's device list, sorted by name (this computer included).
  std::function<std::vector<Device>()> devices;
  // The rank of the device's current link (0: none, 2: relayed, 3: LAN or
  // direct).
  std::function<int(const std::string& id)> linkRank;
  // Where the device was heard on the LAN within 15 s, or "".
  std::function<std::string(const std::string& id)> lanAddr;
  // False while nothing may be attempted (the engine is stopping, or this
  // computer was removed from the account).
  std::function<bool()> active;
  // The network fingerprint (networkFingerprint; tests give their own).
  std::function<std::string()> fingerprint;
  // Tells the interface that a device's state changed. Never blocks.
  std::function<void()> notify;
  // Called once the network fingerprint changed (after every device was
  // made due again), so a NAT classification of the old network is dropped.
  // May be empty.
  std::function<void()> networkChanged;
  // How often a device linked only through a relay is tried for a direct
  // path (tests shorten it).
  Duration directRetry = kDirectRetry;
};

class Connector {
 public:
  // Starts the manager's thread.
  static std::unique_ptr<Connector> start(ConnectorHooks hooks);
  // Without the manager's thread: passes run only when pass() is called.
  static std::unique_ptr<Connector> manual(ConnectorHooks hooks);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Ends the manager's thread and waits for the attempts. Idempotent.
  void close() EXCLUDES(mu_);
  // A pass soon, without waiting (dropped when one is already pending).
  void poke();
  // Every device may be tried again at once.
  void resetAll() EXCLUDES(mu_);
  // Device `id` may be tried again at once (it came online or onto this
  // network).
  void resetPeer(const std::string& id) EXCLUDES(mu_);
  // Records why the last attempt over the internet failed.
  void setErr(const std::string& id, const std::string& text) EXCLUDES(mu_);
  // A copy of the device's record, if the manager has one.
  std::optional<ConnRecord> record(const std::string& id) EXCLUDES(mu_);
  // One walk over the device list at time `now` (the thread runs it with
  // the clock's time; tests call it with theirs). Due devices are attempted
  // on threads of their own.
  void pass(Clock::time_point now) EXCLUDES(mu_);

 private:
  explicit Connector(ConnectorHooks hooks);
  void run();
  // One attempt started by the pass at `now`.
  void attempt(const Device& d, bool hadRelay, Clock::time_point now) EXCLUDES(mu_);
  bool tryConnect(const Device& d, bool hadRelay, Clock::time_point now);

  const ConnectorHooks hooks_;
  Wakeup poke_;
  StopSignal stop_;
  std::thread thread_;
  ThreadGroup attempts_;

  Mutex mu_;
  std::map<std::string, ConnRecord> st_ GUARDED_BY(mu_);
  std::string netFP_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qlm
