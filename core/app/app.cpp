#include "core/app/app.h"

#include <thread>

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
  return app;
}

App::~App() { Stop(); }

Status App::Start() {
  QLM_TRY(eng_->Start());
  // The mesh service session and the token loop start here once the
  // account subsystem exists; with no account nothing else runs.
  return {};
}

void App::Stop() {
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
  {
    MutexLock lock(mu_);
    s.SigningIn = signing_;
    s.SignInError = signErr_;
  }
  // Folders synced here (with who else has them) and folders offered.
  s.Folders = eng_->folderViews();
  for (const NetFolder& nf : eng_->NetworkFolders()) {
    s.Available.push_back(AvailableFolder{nf.ID, nf.Label, nf.Rel, nf.Gen, nf.From, nf.FromID, nf.Reachable,
                                          defaultJoinPath(nf.Label, nf.Rel)});
  }
  s.Devices = eng_->PeerStatuses();
  s.Recovered = static_cast<int64_t>(Recovered().size());
  s.Network.TCPPort = eng_->lanPort();
  return s;
}

}  // namespace qlm
