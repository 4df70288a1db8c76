#include "core/app/app.h"

#include <thread>
#include <tuple>

#include "core/account/mesh_service.h"
#include "core/account/service_url.h"
#include "core/base/text.h"
#include "core/sync/folder_peers.h"

namespace qlm {

Result<std::unique_ptr<App>> OpenApp(const std::string& dataDir, AppOptions opt) {
  auto id = LoadIdentity(dataDir);
  if (!id) return id.error();
  auto cfg = LoadConfig(dataDir, id.value()->id());
  if (!cfg) return cfg.error();

  std::unique_ptr<App> app(new App);
  app->dataDir_ = dataDir;
  app->id_ = id.value();
  app->service_ = opt.Service.empty() ? cfg->Service : opt.Service;
  app->opt_ = opt;
  app->opt_.Service = app->service_;

  EngineOptions eo = opt.Engine;
  eo.DataDir = dataDir;
  eo.Identity = app->id_;
  App* raw = app.get();
  eo.OnUpdate = [raw] { raw->notify(); };
  app->eng_ = Engine::NewEngine(std::move(eo), std::move(cfg.value()));
  app->http_ = HttpClient::create();
  return app;
}

App::~App() { Stop(); }

Status App::Start() {
  // Without a TLS backend the services cannot be reached safely: that is
  // a start-up error, never a silent plain connection.
  for (const std::string& url : {meshBase(service_), accountURL()}) {
    if (hasPrefix(asciiLower(url), "https:")) QLM_TRY(tlsAvailable());
  }
  QLM_TRY(eng_->Start());
  StartAccount();
  return {};
}

void App::Stop() {
  std::shared_ptr<Service> svc;
  std::thread token;
  {
    MutexLock lock(mu_);
    stopping_.fire();
    svc = std::move(svc_);
    token = std::move(tokenThread_);
  }
  if (svc) svc->Close();
  if (token.joinable()) token.join();
  if (eng_) eng_->Stop();
}

void App::notify() { changed_.send(); }

bool App::WaitChanged(Duration timeout) {
  if (!changed_.wait(timeout)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  changed_.take();
  return true;
}

Snapshot App::Snapshot() {
  qlm::Snapshot s;
  eng_->withConfig([&](const Config& cfg) {
    s.SignedIn = cfg.account.has_value() && !cfg.Removed;
    s.Removed = cfg.Removed;
    s.account = cfg.account;
    s.DeviceName = cfg.Name;
    return 0;
  });
  s.DeviceID = id_->id();
  std::shared_ptr<Service> svc;
  {
    MutexLock lock(mu_);
    s.SigningIn = signing_;
    s.SignInError = signErr_;
    svc = svc_;
  }
  if (svc) std::tie(s.Service.Connected, s.Service.Error) = svc->Connected();
  // Folders synced here (with who else has them) and folders offered.
  s.Folders = eng_->folderViews();
  for (const NetFolder& nf : eng_->NetworkFolders()) {
    s.Available.push_back(AvailableFolder{nf.ID, nf.Label, nf.Rel, nf.Gen, nf.From, nf.FromID, nf.Reachable,
                                          defaultJoinPath(nf.Label, nf.Rel)});
  }
  s.Devices = eng_->PeerStatuses();
  s.Recovered = eng_->trash().count();  // kept by the trash code: no directory walk
  s.Network.TCPPort = eng_->lanPort();
  return s;
}

}  // namespace qlm
