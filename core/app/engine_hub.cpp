// The engine's side of the mesh service session: the hub slot, relayed
// signals and the removal of this device from the account.
//
// Locks: the engine's mu_ guards the slot, the signal handler and the
// configuration; it is never held while a link or the hub is closed, nor
// while a signal is handled.
#include "core/app/engine.h"
#include "core/base/log.h"
#include "core/link/connector.h"

namespace qlm {

void Engine::setHub(std::shared_ptr<Hub> hub) {
  const bool up = hub != nullptr;
  {
    MutexLock lock(mu_);
    hub_ = std::move(hub);
  }
  // Devices listed online become worth an attempt. The service hands over
  // its device list just before its hub, so a pass in between ran an
  // attempt with no hole punching to try and left the device waiting out
  // a back-off: with the hub here, punching is a new way to reach it.
  if (auto c = up ? connector() : nullptr) {
    for (const Device& d : devices()) {
      if (d.Online && d.ID != id()) c->resetPeer(d.ID);
    }
  }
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
    if (from == id()) return;
    h = signalHandler_;
  }
  if (!book_->listed(from)) return;
  // A handler set in place of the default takes every signal; otherwise
  // they are the hole puncher's.
  if (h) {
    h(from, data);
    return;
  }
  onPunchSignal(from, data);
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

void Engine::dropHub() {
  std::shared_ptr<Hub> hub;
  {
    MutexLock lock(mu_);
    hub = std::move(hub_);
  }
  if (hub) hub->close();
}

}  // namespace qlm
