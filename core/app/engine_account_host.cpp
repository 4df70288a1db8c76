/*
 * Forwards account-side calls to the engine: hub, device-list and signal calls go straight
 * through, while account and name access runs as callbacks inside withConfig. Those reads return
 * copies, so results outlive the callback. Writers change the configuration in memory, save it,
 * and hand a failed save back as the Status.
 */
#include "core/app/engine_account_host.h"

#include "core/app/engine.h"

namespace qlm {

const std::string& EngineAccountHost::deviceId() const { return e_.id(); }

Ed25519Sig EngineAccountHost::sign(std::span<const uint8_t> message) const {
  return e_.options().DeviceIdentity->sign(message);
}

std::string EngineAccountHost::accountId() {
  return e_.withConfig([](const Config& c) { return c.account ? c.account->ID : std::string(); });
}

std::string EngineAccountHost::deviceName() {
  return e_.withConfig([](const Config& c) { return c.Name; });
}

void EngineAccountHost::setDevices(std::vector<Device> list) { e_.setDevices(std::move(list)); }

void EngineAccountHost::setHub(std::shared_ptr<Hub> hub) { e_.setHub(std::move(hub)); }

// The engine empties its slot only if it still holds this hub, so a late end of session A leaves a
// newer session B in place.
void EngineAccountHost::hubEnded(const Hub* hub) { e_.hubEnded(hub); }

void EngineAccountHost::onSignal(const std::string& from, const std::string& data) { e_.onSignal(from, data); }

bool EngineAccountHost::markRemoved() { return e_.markRemoved(); }

std::string EngineAccountHost::publicKeyText() const { return pubText(e_.options().DeviceIdentity->pub()); }

// The qlm:: is needed: this member hides the free function of the same name.
std::string EngineAccountHost::deviceNonce() const { return qlm::deviceNonce(e_.options().DeviceIdentity->pub()); }

AccountFacts EngineAccountHost::accountFacts() {
  return e_.withConfig([](const Config& c) {
    return AccountFacts{c.account.has_value(), c.account.has_value() && c.account->Halvex, c.Removed};
  });
}

Status EngineAccountHost::saveAccount(const std::string& id, const std::string& provider, const std::string& display) {
  return e_.withConfig([&](Config& c) -> Status {
    // Kept so that a failed save puts memory back in step with the file.
    std::optional<Account> before = c.account;
    bool removedBefore = c.Removed;
    c.account = Account{id, provider, display, false};
    // While Removed stays set, markRemoved returns false and closes no links.
    c.Removed = false;
    Status st = c.save();
    if (!st) {
      c.account = std::move(before);
      c.Removed = removedBefore;
    }
    return st;
  });
}

Status EngineAccountHost::markSignedInAtAccountService() {
  return e_.withConfig([](Config& c) -> Status {
    // Checked in the same callback as the write, so the dereference below has an account.
    if (!c.account) return Error(kAccountGoneText);
    c.account->Halvex = true;
    Status st = c.save();
    if (!st) c.account->Halvex = false;
    return st;
  });
}

Status EngineAccountHost::forgetAccount() {
  return e_.withConfig([](Config& c) -> Status {
    c.account.reset();
    c.Removed = false;
    return c.save();
  });
}

Status EngineAccountHost::saveDeviceName(const std::string& name) {
  return e_.withConfig([&](Config& c) -> Status {
    std::string before = c.Name;
    c.Name = name;
    Status st = c.save();
    if (!st) c.Name = std::move(before);
    return st;
  });
}

void EngineAccountHost::announce() { e_.kickAll(); }

}  // namespace qlm
