// The mesh service: which devices belong to each account, which of them are
// online now, the device lists pushed to them, the signals passed between
// them, and the requests they make (remove, rename, delete_account, token).
//
// Every device list is built for its receiver: "online" says the device has
// an authenticated session now, "same_network" that the service sees it at
// the same public address as the receiver, "last_seen" when its latest
// session began or ended. A list is pushed to every online device of the
// account after each change (a device joins, connects, disconnects, is
// renamed or removed).
//
// Signals pass only between online devices of one account; "from" is the
// authenticated sender, and "data" passes byte for byte. Each device may send
// signalsPerWindow signals per signalWindow; one more is not passed on and
// its sender gets {"t":"error","err":kSignalLimitText}. Nothing sent to a
// device reaches kMaxMessage bytes.
//
// With a bus (several service processes on one database), "online" also
// counts devices whose session another process holds, a signal for such a
// device travels through the bus, and every change is announced on it so
// that the other processes push their lists too. A device keeps at most
// one session across all processes: a newer one replaces the older.
//
// Threads: join, verifyAuth, handleRequest, deviceRemoved and
// accountDeleted may block on the store and run on worker threads;
// forwardSignal and detach run on connection strands and never block. Lock
// order: publishMu_, then mu_, then a session's own lock. No lock is held
// while the store is written; publishMu_ is held while the account's list
// is read and pushed, so that pushes of one change cannot overtake another.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/mutex.h"
#include "service/accounts.h"
#include "service/clock.h"
#include "service/mesh_bus.h"
#include "service/mesh_session.h"
#include "service/rate_limit.h"
#include "service/store.h"
#include "service/worker_pool.h"

namespace qlm::svc {

// Largest message the service sends or accepts: 1 MiB.
inline constexpr size_t kMaxMessage = 1 << 20;
// The answer to a signal over the sender's limit.
inline constexpr const char* kSignalLimitText = "too many signals from this device; try again in a few seconds";

struct MeshOptions {
  // The 12-byte service-authentication label the program signs with.
  std::string authLabel;
  // More devices than this on one account are refused at join.
  size_t maxDevicesPerAccount = 100;
  // Requests of one session that may wait for a worker at once.
  int maxPendingRequests = 8;
  // Signals one device may send per window, to all receivers together. A
  // hole-punching session takes a handful, so this leaves room for many at
  // once while bounding what one device can push through the service.
  int signalsPerWindow = 100;
  std::chrono::milliseconds signalWindow = std::chrono::seconds(10);
};

struct JoinRequest {
  std::string token;
  std::string pub;
  std::string name;
  std::string platform;
};

class Mesh final : public MeshEvents, public BusSink {
 public:
  // `bus` may be null (one process); it must outlive the mesh.
  Mesh(Store& store, WorkerPool& workers, const WallClock& clock, MeshOptions opt, MeshBus* bus = nullptr);
  ~Mesh() override;

  // POST /v1/join: adds the token's device to the token's account and gives
  // the answer body {"account","device","devices"}.
  Result<std::string> join(const JoinRequest& req, const std::string& clientIp) EXCLUDES(mu_);

  // Before a WebSocket upgrade to /v1/connect: the device record, or a
  // refusal (kErrForbidden for a device that is not on the account).
  Result<DeviceRecord> checkConnect(const std::string& accountId, const std::string& deviceId);

  std::shared_ptr<MeshSession> newSession(DeviceRecord device, std::string clientIp, std::weak_ptr<PeerLink> link);

  // Worker: checks an "auth" signature and, when good, attaches the session.
  void verifyAuth(const std::shared_ptr<MeshSession>& s, const std::string& sig) EXCLUDES(mu_);
  // Worker: runs one request and replies to it.
  void handleRequest(const std::shared_ptr<MeshSession>& s, const std::string& text) EXCLUDES(mu_);
  // Strand: passes a signal on to device `to` of the sender's account.
  void forwardSignal(MeshSession& from, const std::string& to, std::string_view rawData) EXCLUDES(mu_);
  // Strand: the session's connection ended.
  void detach(const std::shared_ptr<MeshSession>& s) EXCLUDES(mu_);

  // MeshEvents (worker threads).
  void deviceRemoved(const std::string& accountId, const std::string& deviceId) override EXCLUDES(mu_);
  void accountDeleted(const std::string& accountId) override EXCLUDES(mu_);

  // Pushes the account's device list to each of its online devices here.
  void publish(const std::string& accountId) EXCLUDES(mu_, publishMu_);

  // BusSink (the bus's listener thread; never blocks).
  void busSignal(const std::string& accountId, const std::string& deviceId, std::string message) override
      EXCLUDES(mu_);
  void busChanged(const std::string& accountId) override EXCLUDES(mu_);
  void busRemoved(const std::string& accountId, const std::string& deviceId) override;
  void busDeleted(const std::string& accountId) override EXCLUDES(mu_);
  void busReplaced(const std::string& accountId, const std::string& deviceId, const std::string& session) override
      EXCLUDES(mu_);
  void busLost() override EXCLUDES(mu_);

  // Number of authenticated sessions.
  size_t onlineSessions() const EXCLUDES(mu_);
  // Forgets every session (at shutdown).
  void clear() EXCLUDES(mu_);

  WorkerPool& workers() { return workers_; }
  const MeshOptions& options() const { return opt_; }

 private:
  using Room = std::unordered_map<std::string, std::shared_ptr<MeshSession>>;
  // device ID -> where another process holds its session
  using Elsewhere = std::unordered_map<std::string, RemoteDevice>;

  // The device list as `receiverIp` sees it, as JSON text.
  std::string devicesJsonLocked(const std::vector<DeviceRecord>& rows, const Room* room, const Elsewhere* away,
                                const std::string& receiverIp) REQUIRES(mu_);
  // The list for `receiverIp`, built once per address into `cache`.
  const std::string& listForLocked(std::map<std::string, std::string>& cache, const std::vector<DeviceRecord>& rows,
                                   const Room& room, const std::string& receiverIp) REQUIRES(mu_);
  void attach(const std::shared_ptr<MeshSession>& s) EXCLUDES(mu_, publishMu_);
  // The account's devices online through other processes (none without a
  // bus; none, logged, when the bus cannot say). Worker threads.
  Elsewhere readElsewhere(const std::string& accountId);
  // Removal and deletion as seen here, without telling the bus.
  // Puts the ready session into its room and sends the lists; the session
  // it replaces, if any.
  std::shared_ptr<MeshSession> placeLocked(const std::shared_ptr<MeshSession>& s,
                                           const std::vector<DeviceRecord>& rows) REQUIRES(mu_);
  void removeHere(const std::string& accountId, const std::string& deviceId) EXCLUDES(mu_);
  void deleteHere(const std::string& accountId) EXCLUDES(mu_);
  void reply(MeshSession& s, const std::string& rid, const Status& outcome);

  Store& store_;
  WorkerPool& workers_;
  const WallClock& clock_;
  const MeshOptions opt_;
  MeshBus* const bus_;
  // A device has one session at a time, so its signal limit is counted by
  // the process that holds it.
  RateLimiter signalsPerDevice_;

  Mutex publishMu_;
  mutable Mutex mu_ ACQUIRED_AFTER(publishMu_);
  // account ID -> device ID -> its authenticated session here
  std::unordered_map<std::string, Room> online_ GUARDED_BY(mu_);
  size_t onlineCount_ GUARDED_BY(mu_) = 0;
  // account ID -> its devices online elsewhere, for accounts with a device here
  std::unordered_map<std::string, Elsewhere> elsewhere_ GUARDED_BY(mu_);
};

}  // namespace qlm::svc
