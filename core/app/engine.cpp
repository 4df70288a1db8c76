#include "core/app/engine.h"
#include "core/link/relay.h"

#include <ctime>

#include "core/base/heap.h"
#include "core/base/thread_group.h"
#include "core/sync/entry.h"
#include "core/sync/trash.h"

namespace qlm {

std::vector<std::string> defaultSTUNServers() {
  return {"stun.cloudflare.com:3478", "stun.l.google.com:19302", "stun1.l.google.com:19302"};
}

namespace {
EngineOptions withDefaults(EngineOptions opt) {
  if (opt.LANPort == 0) opt.LANPort = kDefaultLANPort;
  if (opt.BeaconPort == 0) opt.BeaconPort = kDefaultBeaconPort;
  if (opt.UDPPort == 0) opt.UDPPort = kDefaultUDPPort;
  if (!opt.STUNServers) opt.STUNServers = defaultSTUNServers();
  return opt;
}
}  // namespace

Engine::Engine(EngineOptions opt, Config cfg)
    : opt_(withDefaults(std::move(opt))), trash_(std::make_shared<Trash>(opt_.DataDir)), cfg_(std::move(cfg)) {
  initLinks();
}

std::unique_ptr<Engine> Engine::newEngine(EngineOptions opt, Config cfg) {
  configureHeap();  // before the engine's threads allocate
  return std::unique_ptr<Engine>(new Engine(std::move(opt), std::move(cfg)));
}

Engine::~Engine() { stop(); }

Status Engine::start() {
  {
    MutexLock lock(mu_);
    if (started_ || stopped_) return {};
    started_ = true;
  }
  // Order: folders, the LAN listener (its failure is Start's error), the
  // UDP socket, the connection manager, then the trash pruner.
  startConfiguredFolders();
  startPulls();
  QLM_TRY(startLinks());
  startUDP();
  startConnector();
  startPruner();
  return {};
}

int64_t Engine::wallNanos() const {
  return nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(opt_.ClockOffset).count();
}

void Engine::startPruner() {
  // Without a thread (logged once) nothing is pruned until the next start.
  (void)startThread(pruner_, [this] {
    // Recovered files older than 30 days go at start and every 6 hours.
    do {
      trash_->prune(static_cast<time_t>(wallNanos() / 1'000'000'000));
    } while (!stopCh_.wait(std::chrono::hours(6)));
  });
}

void Engine::stop() {
  std::vector<std::shared_ptr<FolderState>> folders;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopCh_.fire();
    folders = stopFoldersLocked();
  }
  // Threads are joined after the mutex is released: they may need it. A
  // scan under way ends at its next item, then the index is saved.
  finishFolders(folders);
  // Links, then the LAN listener, are closed outside the mutex; then the
  // device cache is written.
  stopLinks();
  // With the links closed, pulls under way end quickly.
  stopPulls();
  // Then the mesh service hub is closed and its slot emptied.
  dropHub();
  if (pruner_.joinable()) pruner_.join();
}

bool Engine::isStopped() {
  MutexLock lock(mu_);
  return stopped_;
}

void Engine::update() const {
  if (opt_.OnUpdate) opt_.OnUpdate();
}

}  // namespace qlm
