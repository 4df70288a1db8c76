/*
 * Builds the service from its parts in order of need and takes it down so that queued work can
 * still finish. start() creates each part after the ones it is handed: store and mailer, then
 * workers, mesh bus and mesh, then accounts and API, with the network front last. A separate
 * thread prunes the store at intervals until stop() wakes and joins it.
 */
#include "service/server.h"

#include "core/base/fs.h"
#include "core/base/log.h"
#include "service/api.h"
#include "service/http_frontend.h"
#include "service/mailer.h"
#include "service/mesh.h"
#include "service/mesh_bus.h"
#include "service/oidc.h"
#include "service/worker_pool.h"

namespace qlm::svc {

namespace {
constexpr auto kPruneEvery = std::chrono::minutes(10);
}

// On a failure the half-built `srv` is destroyed, and the stop() in its destructor skips the parts
// that are still null.
Result<std::unique_ptr<Server>> Server::start(const ServiceSettings& s, const WallClock& clock,
                                              const AccountLimits& limits) {
  std::unique_ptr<Server> srv(new Server());
  srv->clock_ = &clock;
  QLM_TRY(mkdirAll(s.dataDir, 0700));
  // One database connection per worker, and one for the pruner.
  auto store = openStore(s.database, s.workers + 1);
  if (!store) return store.error();
  srv->store_ = std::move(store.value());

  auto mailer = s.smtp.url.empty() ? makeOutboxMailer(s.outbox, s.mailFrom, clock) : makeSmtpMailer(s.smtp, clock);
  if (!mailer) return mailer.error();
  srv->mailer_ = std::move(mailer.value());

  if (!s.providers.empty()) {
    auto v = makeIdTokenVerifier(s.providers, clock);
    if (!v) return v.error();
    srv->verifier_ = std::move(v.value());
  }

  srv->workers_ = std::make_unique<WorkerPool>(s.workers);
  MeshOptions mo;
  mo.authLabel = s.authLabel;
  // With a plain SQLite file `bus_` stays null, and the mesh is given a null bus.
  if (isPostgresUri(s.database)) {
    auto bus = openPgBus(s.database, clock);
    if (!bus) {
      srv->workers_->stop();
      return bus.error();
    }
    srv->bus_ = std::move(bus.value());
  }
  srv->mesh_ = std::make_unique<Mesh>(*srv->store_, *srv->workers_, clock, mo, srv->bus_.get());
  if (srv->bus_) {
    Status started = srv->bus_->start(*srv->mesh_);
    if (!started) {
      srv->workers_->stop();
      return started.error();
    }
  }
  srv->accounts_ = std::make_unique<Accounts>(*srv->store_, *srv->mailer_, clock, *srv->mesh_, limits, s.renewalLabel);
  srv->api_ = std::make_unique<Api>(*srv->accounts_, *srv->mesh_, srv->verifier_.get());

  FrontendOptions fo;
  fo.host = s.listenHost;
  fo.port = s.listenPort;
  fo.tlsCert = s.tlsCert;
  fo.tlsKey = s.tlsKey;
  fo.threads = s.threads;
  fo.idleTime = s.idleTime;
  fo.trustedProxies = s.trustedProxies;
  auto front = HttpFrontend::start(fo, *srv->api_, *srv->mesh_, *srv->workers_);
  if (!front) {
    srv->workers_->stop();
    if (srv->bus_) srv->bus_->stop();
    return front.error();
  }
  srv->front_ = std::move(front.value());
  srv->tls_ = !s.tlsCert.empty();
  // Started last, so no failure path above has a pruner to join. The raw pointer stays valid when
  // the caller moves the unique_ptr, and stop() joins the thread before the members go.
  srv->pruner_ = std::thread([p = srv.get()] { p->pruneLoop(); });
  return srv;
}

Server::~Server() { stop(); }

uint16_t Server::port() const { return front_ ? front_->port() : 0; }

// Waits before it works, so the first pruning comes ten minutes after the start. A failed one is
// only logged, and the next round tries again.
void Server::pruneLoop() {
  while (!stopPrune_.wait(kPruneEvery)) {
    Status st = store_->pruneExpired(clock_->nowMs());
    if (!st) logf("service: %s", st.error().message().c_str());
  }
}

void Server::stop() {
  // The first call does the work; a later one, such as the destructor's after an explicit stop(),
  // returns at once.
  if (stopped_.exchange(true)) return;
  // Network first, so that no new work arrives; then the queued work, which
  // may still post answers to the (stopped) network side.
  if (front_) front_->stop();
  if (workers_) workers_->stop();
  // After the workers: their last jobs announce sessions that ended.
  if (bus_) bus_->stop();
  stopPrune_.fire();
  if (pruner_.joinable()) pruner_.join();
  if (mesh_) mesh_->clear();
  front_.reset();
}

}  // namespace qlm::svc
