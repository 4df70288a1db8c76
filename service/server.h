// The account and mesh service as one object: store, mailer, worker
// threads, the account and mesh logic, and the network front. The program
// `quillmoor-service` runs one; tests and benchmarks start one in-process
// on 127.0.0.1 with a temporary data directory.
//
// start() returns once the service listens; stop() (also run by the
// destructor) stops taking connections, finishes the queued work and joins
// every thread the service started. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/base/result.h"
#include "core/base/sync.h"
#include "service/accounts.h"
#include "service/clock.h"
#include "service/settings.h"
#include "service/store.h"

namespace qlm::svc {

class Api;
class HttpFrontend;
class IdTokenVerifier;
class Mailer;
class Mesh;
class MeshBus;
class WorkerPool;

class Server {
 public:
  // `clock` must outlive the server. Settings must have been finished
  // (finishSettings). The data directory is created (mode 0700).
  static Result<std::unique_ptr<Server>> start(const ServiceSettings& settings, const WallClock& clock,
                                               const AccountLimits& limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  bool tls() const { return tls_; }
  void stop();

  Store& store() { return *store_; }
  Mesh& mesh() { return *mesh_; }

 private:
  Server() = default;
  void pruneLoop();

  const WallClock* clock_ = nullptr;
  bool tls_ = false;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Mailer> mailer_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<MeshBus> bus_;  // with a shared database only; outlives mesh_
  std::unique_ptr<Mesh> mesh_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<IdTokenVerifier> verifier_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<HttpFrontend> front_;
  StopSignal stopPrune_;
  std::thread pruner_;
  std::atomic<bool> stopped_{false};
};

}  // namespace qlm::svc
