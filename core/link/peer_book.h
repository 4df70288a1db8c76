// The peer book: what this computer knows of the other computers of the
// account. It holds the account's device list (this computer included) and
// one record per other computer (its last accepted announcement, what was
// last pulled from it, the back-off of its failing pulls, when its links
// came and went), and keeps both in the device cache "peers.json" in the
// data directory: loaded at creation, written within 2 s of a change that
// the cache shows, and at close when anything changed.
//
// Thread-safe. Its mutex is the innermost of the link layer: it may be
// taken with the engine's and the link table's held, and nothing else is
// taken while it is held (the cache is written after it is released).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/proto/device.h"
#include "core/link/path.h"
#include "core/link/peer_state.h"

namespace qlm {

// What is known of one other computer: created when a link to it is
// admitted, an announcement of it arrives or the cache names it; removed
// when it leaves the device list.
struct PeerRecord {
  std::map<std::string, int64_t> synced;  // folder ID -> generation last pulled from it
  int fails = 0;                          // consecutive failed syncs
  Clock::time_point failUntil{};          // no sync tried before this
  std::optional<PeerState> state;         // its last accepted announcement
  Clock::time_point lastLink{};           // when its last link was admitted
  std::string lastQUIC;                   // remote address of its last QUIC link
  Clock::time_point linkEnded{};          // when its last link ended
};

// What a new device list changed.
struct DeviceListChange {
  std::vector<std::string> gone;  // left the list or changed key
  std::vector<std::string> due;   // came online or onto this network
};

// The name shown for a device nobody named.
inline constexpr const char* kAnotherDevice = "another device";

class PeerBook {
 public:
  // Loads the cache of `dataDir` (a missing or unreadable one gives an
  // empty book). Every cached device starts offline.
  explicit PeerBook(std::string dataDir);
  // Closes (see close).
  ~PeerBook();
  PeerBook(const PeerBook&) = delete;
  PeerBook& operator=(const PeerBook&) = delete;

  // ---- the device list ----

  // Replaces the device list with the valid entries of `list`; records of
  // devices that left it are dropped and the cache is saved soon.
  DeviceListChange setDevices(std::vector<Device> list) EXCLUDES(mu_);
  // The device list, sorted by lower-cased name.
  std::vector<Device> devices() EXCLUDES(mu_);
  // Whether `id` is on the device list.
  bool listed(const std::string& id) EXCLUDES(mu_);
  // Whether `id` is on the device list with key `pubText` (the key's text
  // form, as the list holds it).
  bool listedWithKey(const std::string& id, const std::string& pubText) EXCLUDES(mu_);
  // Marks every device offline (no mesh service session is up).
  void allOffline() EXCLUDES(mu_);
  // The name to show or log for a device: the device list's, else the one
  // it announced, else "another device".
  std::string deviceName(const std::string& id) EXCLUDES(mu_);

  // ---- the records ----

  // Takes an announcement that passed acceptPeerState. True when it
  // differs from the previous one in what the cache and the interface show
  // (name, reachable list, folder IDs, labels and relative paths); then the
  // cache is saved soon.
  bool takeState(const std::string& peer, PeerState st) EXCLUDES(mu_);
  // A link to `peer` was admitted over `path`: its failures are forgiven.
  void noteLinked(const std::string& peer, const Path& path) EXCLUDES(mu_);
  // The current link to `peer` ended.
  void noteLinkEnded(const std::string& peer) EXCLUDES(mu_);
  // The IDs of every record.
  std::vector<std::string> peerIDs() EXCLUDES(mu_);
  // A peer's announced state and display name, for every record with one.
  struct Announced {
    std::string id;
    std::string name;
    bool listed = false;
    PeerState state;
  };
  std::vector<Announced> announced() EXCLUDES(mu_);
  // Runs `f(PeerRecord*)` under the book's mutex with the record of `peer`,
  // or null when there is none, and returns its result. `f` takes no lock
  // and does no I/O.
  template <class F>
  auto withRecord(const std::string& peer, F&& f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = peers_.find(peer);
    return f(it == peers_.end() ? static_cast<PeerRecord*>(nullptr) : &it->second);
  }

  // ---- the cache ----

  std::string cachePath() const;
  // A save within 2 s; requests within that time ride on the pending one.
  void scheduleSave() EXCLUDES(mu_);
  // Writes the cache now.
  void saveNow() EXCLUDES(mu_);
  // Stops the save timer (waiting for a save under way) and writes the
  // cache if anything changed since it was loaded or last written: a book
  // that changed nothing leaves the file as it found it. Later changes are
  // kept in memory only. Idempotent.
  void close() EXCLUDES(mu_);

 private:
  void load() EXCLUDES(mu_);
  void saveIfChanged() EXCLUDES(mu_);
  std::string deviceNameLocked(const std::string& id) REQUIRES(mu_);

  const std::string dataDir_;
  Mutex mu_;
  std::map<std::string, Device> devices_ GUARDED_BY(mu_);
  std::map<std::string, PeerRecord> peers_ GUARDED_BY(mu_);
  std::unique_ptr<Timer> saveTimer_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool dirty_ GUARDED_BY(mu_) = false;  // changed since loaded or written
};

}  // namespace qlm
