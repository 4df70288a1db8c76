#include "core/app/app.h"

#include <thread>
#include <tuple>

#include "core/account/account_session.h"
#include "core/account/service_url.h"
#include "core/app/engine_account_host.h"
#include "core/base/fd_limit.h"
#include "core/base/text.h"
#include "core/sync/folder_peers.h"

namespace qlm {

Result<std::unique_ptr<App>> openApp(const std::string& dataDir, AppOptions opt) {
  // Both front ends come through here before the engine starts: the
  // birthday method and the transfers need more descriptors than a
  // session's usual soft limit of 1024 leaves beside everything else.
  raiseFdLimit();
  // Nothing in the directory is read or written before it is ours.
  auto lock = lockDataDir(dataDir, opt.ForCommand ? DataDirUse::command : DataDirUse::engine);
  if (!lock) return lock.error();
  auto id = loadIdentity(dataDir);
  if (!id) return id.error();
  auto cfg = loadConfig(dataDir, id.value()->id());
  if (!cfg) return cfg.error();

  std::unique_ptr<App> app(new App);
  app->lock_ = std::move(lock.value());
  app->dataDir_ = dataDir;
  app->id_ = id.value();
  app->service_ = opt.ServiceURL.empty() ? cfg->ServiceURL : opt.ServiceURL;
  app->opt_ = opt;
  app->opt_.ServiceURL = app->service_;

  EngineOptions eo = opt.Core;
  eo.DataDir = dataDir;
  eo.DeviceIdentity = app->id_;
  App* raw = app.get();
  eo.OnUpdate = [raw] { raw->notify(); };
  app->eng_ = Engine::newEngine(std::move(eo), std::move(cfg.value()));
  app->providers_ = configuredProviders(providerTable());
  app->accountHost_ = std::make_unique<EngineAccountHost>(*app->eng_);
  app->account_ = std::make_unique<AccountSession>(*app->accountHost_, app->service_, HttpClient::create(),
                                                   [raw] { raw->notify(); });
  return app;
}

App::~App() { stop(); }

Status App::start() {
  // Without a TLS backend the services cannot be reached safely: that is
  // a start-up error, never a silent plain connection.
  for (const std::string& url : {meshBase(service_), account_->accountURL()}) {
    if (hasPrefix(asciiLower(url), "https:")) QLM_TRY(tlsAvailable());
  }
  QLM_TRY(eng_->start());
  startAccount();
  return {};
}

void App::stop() {
  // The account first: calls under way are cancelled, the sessions closed
  // and the token thread joined. Then the engine; then the session threads
  // are joined, as the engine's stop joined them after its links and pulls.
  cancelSignIn();
  if (account_) account_->stop();
  signIns_.closeAndJoin();
  if (eng_) eng_->stop();
  if (account_) account_->joinSessions();
}

void App::notify() { changed_.send(); }

bool App::waitChanged(Duration timeout) {
  if (!changed_.wait(timeout)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  changed_.take();
  return true;
}

Snapshot App::snapshot() {
  qlm::Snapshot s;
  eng_->withConfig([&](const Config& cfg) {
    s.SignedIn = cfg.account.has_value() && !cfg.Removed;
    s.Removed = cfg.Removed;
    s.account = cfg.account;
    s.DeviceName = cfg.Name;
    return 0;
  });
  s.DeviceID = id_->id();
  {
    MutexLock lock(mu_);
    s.SigningIn = signing_;
    s.SignInError = signErr_;
  }
  for (const Provider& p : providers_) s.Providers.push_back(ProviderInfo{p.ID, p.Name});
  std::tie(s.ServiceState.Connected, s.ServiceState.LastError) = account_->serviceState();
  // Folders synced here (with who else has them) and folders offered.
  s.Folders = eng_->folderViews();
  for (const NetFolder& nf : eng_->networkFolders()) {
    s.Available.push_back(AvailableFolder{nf.ID, nf.Label, nf.Rel, nf.Gen, nf.From, nf.FromID, nf.Reachable,
                                          defaultJoinPath(nf.Label, nf.Rel)});
  }
  s.Devices = eng_->peerStatuses();
  s.Recovered = eng_->trash().count();  // kept by the trash code: no directory walk
  s.Network = eng_->networkInfo();
  return s;
}

}  // namespace qlm
