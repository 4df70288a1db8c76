// The sync engine: owns the configuration record (guarded by its mutex),
// and will own the synced folders, peers and links to them, the LAN
// listener, the UDP socket and the connection manager as those subsystems
// are added. Created by NewEngine, started once, stopped once (a second
// Stop does nothing). Safe to call from any thread.
//
// Lock order: App::mu_ before Engine::mu_ before a folder's mutex.
#pragma once

#include <functional>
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

namespace qlm {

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

  // ---- links, devices and peer state (implemented in engine_links.cpp) ----

 private:
  Engine(EngineOptions opt, Config cfg);
  void startPruner();

  std::thread pruner_;  // deletes old recovered files; joined by Stop

  // ---- folders: private members ----

  // ---- links, devices and peer state: private members ----

  const EngineOptions opt_;
  StopSignal stopCh_;

  Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace qlm
