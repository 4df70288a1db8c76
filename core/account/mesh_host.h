// MeshHost: what the mesh service session (Service) needs from the program
// that runs it: this computer's device ID and signature, the account ID and
// the name it is registered under, the device list, the hub slot, relayed
// signals and the removal of this computer from the account.
//
// AccountHost adds what the account session (AccountSession) needs on top:
// this computer's key in its text forms and the account record of the saved
// configuration, each change saved at once and left as it was when the
// save fails.
//
// core/app implements both over the engine (EngineAccountHost), so that
// nothing in core/account depends on the engine. Every method is safe from
// any thread and may take the engine's lock: callers hold no lock of their
// own that is ordered after it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/account/hub.h"
#include "core/base/crypto.h"
#include "core/base/result.h"
#include "core/proto/device.h"

namespace qlm {

class MeshHost {
 public:
  virtual ~MeshHost() = default;

  // This computer's device ID.
  virtual const std::string& deviceId() const = 0;
  // Pure Ed25519 signature of `message` with this computer's key.
  virtual Ed25519Sig sign(std::span<const uint8_t> message) const = 0;
  // The configured account's ID, "" without an account.
  virtual std::string accountId() = 0;
  // This computer's configured name.
  virtual std::string deviceName() = 0;

  // Replaces the account's device list; links to devices that left it or
  // changed key are closed.
  virtual void setDevices(std::vector<Device> list) = 0;
  // Puts `hub` into the hub slot (null empties it) and signals a change.
  virtual void setHub(std::shared_ptr<Hub> hub) = 0;
  // A session of `hub` ended: the slot is emptied if it holds `hub`, and,
  // unless another hub took its place, every device is shown offline.
  virtual void hubEnded(const Hub* hub) = 0;
  // A signal relayed by the mesh service, passed on only when `from` is on
  // the device list.
  virtual void onSignal(const std::string& from, const std::string& data) = 0;
  // This computer was removed from the account: the configuration is marked
  // removed and saved, every link is closed. True when this call marked it.
  virtual bool markRemoved() = 0;
};

inline constexpr const char* kAccountGoneText = "the account was removed during the sign-in";

// The account part of the saved configuration, as the account session
// reads it.
struct AccountFacts {
  bool present = false;  // an account is configured
  bool halvex = false;   // signed in through the account service
  bool removed = false;  // this computer was removed from it
};

class AccountHost : public MeshHost {
 public:
  // This computer's public key as text (base64url, 43 characters), and the
  // device nonce derived from it.
  virtual std::string publicKeyText() const = 0;
  virtual std::string deviceNonce() const = 0;

  virtual AccountFacts accountFacts() = 0;
  // Saves account `id` (signed in with `provider` as `display`, not yet
  // marked as signed in at the account service) and clears the removed mark.
  virtual Status saveAccount(const std::string& id, const std::string& provider, const std::string& display) = 0;
  // Saves the configured account as signed in at the account service;
  // kAccountGoneText when there is no account any more.
  virtual Status markSignedInAtAccountService() = 0;
  // Saves the configuration with no account and no removed mark.
  virtual Status forgetAccount() = 0;
  // Saves `name` as this computer's name.
  virtual Status saveDeviceName(const std::string& name) = 0;
  // Sends this computer's state to every linked peer soon.
  virtual void announce() = 0;
};

}  // namespace qlm
