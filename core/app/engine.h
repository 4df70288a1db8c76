// The sync engine: owns the configuration record (guarded by its mutex),
// and will own the synced folders, peers and links to them, the LAN
// listener, the UDP socket and the connection manager as those subsystems
// are added. Created by NewEngine, started once, stopped once (a second
// Stop does nothing). Safe to call from any thread.
//
// Lock order: App::mu_ before Engine::mu_ before a folder's mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app/config.h"
#include "core/app/identity.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/link/peer_state.h"

namespace qlm {

class FolderState;
struct FolderView;
struct NetFolder;
struct PeerFolders;

inline constexpr int kDefaultLANPort = 47781;
inline constexpr int kDefaultBeaconPort = 47780;
inline constexpr int kDefaultUDPPort = 47782;

// The public STUN servers used when no list is given at all.
std::vector<std::string> defaultSTUNServers();

struct EngineOptions {
  std::string DataDir;                  // set by OpenApp
  IdentityRef Identity;                 // set by OpenApp
  std::function<void()> OnUpdate;       // run on every engine change; never blocks
  int LANPort = 0;                      // 0: 47781; < 0: no LAN listener
  int BeaconPort = 0;                   // 0: 47780; < 0: no beacons
  int UDPPort = 0;                      // 0: 47782; < 0: no UDP socket
  std::string LANHost;                  // bind address of the LAN listener; "" = all
  std::optional<std::vector<std::string>> STUNServers;  // none given: the defaults
  bool NoPortMap = false;
  bool NoBirthday = false;
  bool ForceRelayOnly = false;
  bool NoLANBeacons = false;
  bool NoPeerRelay = false;
  bool AnyPorts = false;                // bind the listener and UDP socket to any port
};

class Engine {
 public:
  // Applies the option defaults and takes ownership of the configuration.
  static std::unique_ptr<Engine> NewEngine(EngineOptions opt, Config cfg);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the engine's subsystems in order. Fails only when the LAN
  // listener cannot be opened.
  Status Start() EXCLUDES(mu_);
  // Stops everything; a second call does nothing.
  void Stop() EXCLUDES(mu_);
  const std::string& ID() const { return opt_.Identity->id(); }
  const EngineOptions& options() const { return opt_; }
  const std::string& dataDir() const { return opt_.DataDir; }
  bool isStopped() EXCLUDES(mu_);

  // Signals a change of what the snapshot shows. Never blocks; may be
  // called with any lock held.
  void update() const;

  // Runs `f` with the configuration under the engine mutex and returns its
  // result. `f` must not block on I/O other than the configuration save.
  template <class F>
  auto withConfig(F&& f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return f(cfg_);
  }

  // The stop signal: fired by Stop; engine-wide loops end on it.
  StopSignal& stopSignal() { return stopCh_; }

  // ---- folders (implemented in engine_folders.cpp) ----

  // Creates the folder's state (its index loaded) and, while the engine
  // runs, starts its task; before Start it does nothing (Start starts every
  // configured folder). Refuses a folder ID that is not safe as a file name.
  Status startFolder(const Folder& f) EXCLUDES(mu_);
  // The running folders, sorted by label without regard to case.
  std::vector<std::shared_ptr<FolderState>> Folders() EXCLUDES(mu_);
  // The running folder `id`, or null.
  std::shared_ptr<FolderState> folderState(const std::string& id) EXCLUDES(mu_);
  // Whether folder `id` is synced here (configured, running or not).
  bool HasFolder(const std::string& id) EXCLUDES(mu_);
  // The text of the overlap of `path` with a folder synced here, or "".
  std::string pathConflict(const std::string& path) EXCLUDES(mu_);
  // Adds a folder (a new one, or one another computer offers): the
  // configuration is saved first, then the folder starts. A failed save
  // leaves nothing behind. Error texts are shown to the user as they are.
  Status AddFolder(const Folder& f) EXCLUDES(mu_);
  // Stops syncing folder `id` here. Its files and recovered files stay; its
  // index and identity marker are deleted. Never fails.
  void RemoveFolder(const std::string& id) EXCLUDES(mu_);
  // Folders other computers offer that this one does not sync, sorted by
  // label without regard to case.
  std::vector<NetFolder> NetworkFolders() EXCLUDES(mu_);
  // The folder's status line: pull status, else its problem, else the idle
  // status. (Named apart from the Status type.)
  std::string folderStatus(const std::string& id) EXCLUDES(mu_);
  // One view per folder synced here, sorted by label, as the snapshot
  // shows them. Never waits for a scan.
  std::vector<FolderView> folderViews() EXCLUDES(mu_);

  // ---- links, devices and peer state (implemented in engine_links.cpp) ----

 private:
  Engine(EngineOptions opt, Config cfg);
  void startPruner();

  std::thread pruner_;  // deletes old recovered files; joined by Stop

  // ---- folders: private members ----

  // Start: every configured folder, in the configuration's order.
  void startConfiguredFolders() EXCLUDES(mu_);
  // Stop, under mu_: asks every folder task to end; gives the folders.
  std::vector<std::shared_ptr<FolderState>> stopFoldersLocked() REQUIRES(mu_);
  // Stop, after mu_ is released: waits for the tasks, saves the indexes.
  static void finishFolders(const std::vector<std::shared_ptr<FolderState>>& folders);
  // A folder's index or problem changed, or the folder list did.
  void foldersChanged() EXCLUDES(mu_);
  std::vector<Folder> sortedFolderConfigLocked() REQUIRES(mu_);
  std::string folderStatusLocked(const std::string& id, const std::vector<PeerFolders>& peers) REQUIRES(mu_);
  // The other computers with an announced state, as the folder side needs
  // them (display name, on the device list, linked now, folders).
  std::vector<PeerFolders> peerFoldersLocked() REQUIRES(mu_);

  std::map<std::string, std::shared_ptr<FolderState>> folders_ GUARDED_BY(mu_);
  // Pull progress or the last pull failure, by folder ID (the pull
  // scheduler sets it; an entry wins over the folder's own status).
  std::map<std::string, std::string> status_ GUARDED_BY(mu_);

  // ---- links, devices and peer state: private members ----

  // What is known of each other computer, by device ID. The link side
  // grows this record (failures, back-off, link times).
  struct PeerRecord {
    std::map<std::string, int64_t> synced;  // folder ID -> generation last pulled from it
    std::optional<PeerState> state;         // its last accepted announcement
  };
  std::map<std::string, PeerRecord> peers_ GUARDED_BY(mu_);

  const EngineOptions opt_;
  StopSignal stopCh_;

  Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace qlm
