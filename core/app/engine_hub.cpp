// The engine's side of the mesh service session: the hub slot, relayed
// signals, the removal of this device from the account, and the session
// threads the engine owns so that Stop leaves none behind.
//
// Locks: the engine's mu_ guards the slot, the signal handler, the list of
// sessions and the configuration; it is never held while a link or a
// session is closed, nor while a signal is handled.
#include "core/app/engine.h"
#include "core/base/log.h"

namespace qlm {

void Engine::setHub(std::shared_ptr<Hub> hub) {
  {
    MutexLock lock(mu_);
    hub_ = std::move(hub);
  }
  // Devices listed online become worth an attempt.
  pokeConnector();
  update();
}

std::shared_ptr<Hub> Engine::getHub() {
  MutexLock lock(mu_);
  return hub_;
}

void Engine::hubEnded(const Hub* hub) {
  {
    MutexLock lock(mu_);
    if (hub_.get() == hub) hub_.reset();
    // A newer session keeps the online marks it received.
    if (!hub_) book_->allOffline();
  }
  pokeConnector();
  update();
}

void Engine::setSignalHandler(SignalHandler h) {
  MutexLock lock(mu_);
  signalHandler_ = std::move(h);
}

void Engine::onSignal(const std::string& from, const std::string& data) {
  SignalHandler h;
  {
    MutexLock lock(mu_);
    if (from == ID()) return;
    h = signalHandler_;
  }
  if (!book_->listed(from)) return;
  if (h) h(from, data);
}

bool Engine::markRemoved() {
  {
    MutexLock lock(mu_);
    if (cfg_.Removed) return false;
    cfg_.Removed = true;
    if (Status st = cfg_.save(); !st) logf("config: %s", st.error().message().c_str());
  }
  // A link offered meanwhile is refused once it is in the table (admit).
  table_->closeLinks();
  logf("this device was removed from the account");
  update();
  return true;
}

bool Engine::runService(std::shared_ptr<Hub> hub, std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (stopped_) return false;
    std::erase_if(services_, [](const std::weak_ptr<Hub>& w) { return w.expired(); });
    services_.push_back(hub);
  }
  return serviceThreads_.spawn(std::move(fn));
}

void Engine::stopServices() {
  std::vector<std::shared_ptr<Hub>> all;
  {
    MutexLock lock(mu_);
    if (hub_) all.push_back(std::move(hub_));
    for (const auto& w : services_) {
      if (auto h = w.lock()) all.push_back(std::move(h));
    }
    services_.clear();
  }
  for (const auto& h : all) h->Close();
  all.clear();
  serviceThreads_.closeAndJoin();
}

}  // namespace qlm
