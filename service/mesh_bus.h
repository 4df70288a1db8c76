// How several service processes that share one database pass the mesh's
// events to each other: which devices each process holds a session of
// (presence), signals for a device whose session another process holds,
// and the changes that make every process push new device lists (a device
// joined, came or went, was renamed, removed, or its account deleted).
//
// A process takes another for dead once that one has not renewed its
// heartbeat for kInstanceLifetime: its presence is dropped, its devices'
// "last_seen" set, and their accounts' lists pushed again by the others.
// A process that finds itself taken for dead ends its sessions, so that
// its devices reconnect and are counted again.
//
// Threads: online, offline and remote block on the database (workers);
// signal, changed, removed, deleted never block (they are queued). The
// sink is called on the bus's listener thread and must not block.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "service/clock.h"

namespace qlm::svc {

inline constexpr auto kInstanceHeartbeat = std::chrono::seconds(5);
inline constexpr auto kInstanceLifetime = std::chrono::seconds(15);

class BusSink {
 public:
  virtual ~BusSink() = default;
  // `message` for the local session of the device, if there is one.
  virtual void busSignal(const std::string& accountId, const std::string& deviceId, std::string message) = 0;
  // The account's devices changed elsewhere: push its lists again.
  virtual void busChanged(const std::string& accountId) = 0;
  virtual void busRemoved(const std::string& accountId, const std::string& deviceId) = 0;
  virtual void busDeleted(const std::string& accountId) = 0;
  // The device's session `session` (its nonce) was replaced by a newer one
  // elsewhere: end it if it is here.
  virtual void busReplaced(const std::string& accountId, const std::string& deviceId, const std::string& session) = 0;
  // This process was taken for dead: end every session.
  virtual void busLost() = 0;
};

// A device online through another process.
struct RemoteDevice {
  std::string deviceId;
  std::string instance;
  std::string clientIp;
};

class MeshBus {
 public:
  virtual ~MeshBus() = default;
  // Starts the listener; `sink` must outlive stop().
  virtual Status start(BusSink& sink) = 0;
  // Stops the threads and withdraws this process and its presence.
  virtual void stop() = 0;
  virtual const std::string& instance() const = 0;

  // This process now holds the device's session `session`; a process that
  // held an earlier one is told it was replaced.
  virtual Status online(const std::string& accountId, const std::string& deviceId, const std::string& session,
                        const std::string& clientIp) = 0;
  // Session `session` ended (a newer one's presence stays).
  virtual void offline(const std::string& accountId, const std::string& deviceId, const std::string& session) = 0;
  // The account's devices online through other live processes.
  virtual Result<std::vector<RemoteDevice>> remote(const std::string& accountId) = 0;

  virtual void signal(const std::string& instance, const std::string& accountId, const std::string& deviceId,
                      std::string message) = 0;
  virtual void changed(const std::string& accountId) = 0;
  virtual void removed(const std::string& accountId, const std::string& deviceId) = 0;
  virtual void deleted(const std::string& accountId) = 0;
};

// The bus over PostgreSQL LISTEN/NOTIFY (bodies too large for a
// notification travel in a table), in the database of `uri`, whose schema
// the PostgreSQL store creates.
Result<std::unique_ptr<MeshBus>> openPgBus(const std::string& uri, const WallClock& clock);

}  // namespace qlm::svc
