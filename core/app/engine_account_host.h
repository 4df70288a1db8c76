// EngineAccountHost: the engine seen from core/account. The mesh service
// session and the account session reach the configuration, the device list,
// the hub slot, relayed signals and this computer's identity only through
// it. Holds no state of its own; safe from any thread; takes the engine's
// lock for each call and never holds it on return.
#pragma once

#include "core/account/mesh_host.h"

namespace qlm {

class Engine;

class EngineAccountHost final : public AccountHost {
 public:
  // `engine` must outlive this object.
  explicit EngineAccountHost(Engine& engine) : e_(engine) {}

  const std::string& deviceId() const override;
  Ed25519Sig sign(std::span<const uint8_t> message) const override;
  std::string accountId() override;
  std::string deviceName() override;
  void setDevices(std::vector<Device> list) override;
  void setHub(std::shared_ptr<Hub> hub) override;
  void hubEnded(const Hub* hub) override;
  void onSignal(const std::string& from, const std::string& data) override;
  bool markRemoved() override;

  std::string publicKeyText() const override;
  std::string deviceNonce() const override;
  AccountFacts accountFacts() override;
  Status saveAccount(const std::string& id, const std::string& provider, const std::string& display) override;
  Status markSignedInAtAccountService() override;
  Status forgetAccount() override;
  Status saveDeviceName(const std::string& name) override;
  void announce() override;

 private:
  Engine& e_;
};

}  // namespace qlm
