// The account and mesh service's logic without its network front: a store
// in a temporary directory, one account with one device on it, the mesh
// and the accounts objects, and a mailer that drops what it is given.
// Made once per harness process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/paths.h"
#include "core/proto/device_id.h"
#include "service/accounts.h"
#include "service/api.h"
#include "service/clock.h"
#include "service/mailer.h"
#include "service/mesh.h"
#include "service/store.h"
#include "service/worker_pool.h"

namespace qlm::fuzz {

class DropMailer : public svc::Mailer {
 public:
  Status send(const svc::MailMessage&) override { return okStatus(); }
};

struct ServiceWorld {
  ServiceWorld() {
    char tmpl[] = "/tmp/qlm-fuzz-service-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    auto st = svc::openSqliteStore(joinPath(d, "service.db"));
    if (!st) std::abort();
    store = std::move(st.value());
    workers = std::make_unique<svc::WorkerPool>(1);
    svc::MeshOptions mo;
    mo.authLabel = "QLM-fuzz-auth";
    mesh = std::make_unique<svc::Mesh>(*store, *workers, clock, mo);
    accounts = std::make_unique<svc::Accounts>(*store, mailer, clock, *mesh, svc::AccountLimits{}, "QLM-fuzz-renew");
    api = std::make_unique<svc::Api>(*accounts, *mesh, nullptr);

    Ed25519Seed seed{};
    for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(i);
    priv = ed25519FromSeed(seed);
    Ed25519Pub pub{};
    std::copy(priv.begin() + 32, priv.end(), pub.begin());
    device.id = deviceIDFromPub(pub);
    device.pub = pubText(pub);
    device.dev = deviceNonce(pub).substr(0, 22);
    device.name = "laptop";
    device.platform = "linux";
  }

  // The account and its device, put back in case an input removed them.
  void restore() {
    svc::AccountRecord a;
    a.id = "fuzzaccount0001";
    a.email = "fuzz@example.org";
    a.created = clock.nowMs();
    auto acct = store->ensureAccount(a);
    if (!acct) std::abort();
    device.accountId = acct->id;
    device.created = device.joined = clock.nowMs();
    if (!store->putDevice(device).ok()) std::abort();
  }

  // The signature of an "auth" answering `nonce`.
  std::string authSig(const std::string& nonce) const {
    std::string text = mesh->options().authLabel + nonce + "\n" + device.accountId + "\n" + device.id;
    return base64UrlEncode(ed25519Sign(priv, asBytes(text)));
  }

  svc::ManualClock clock;
  DropMailer mailer;
  std::unique_ptr<svc::Store> store;
  std::unique_ptr<svc::WorkerPool> workers;
  std::unique_ptr<svc::Mesh> mesh;
  std::unique_ptr<svc::Accounts> accounts;
  std::unique_ptr<svc::Api> api;
  Ed25519Priv priv{};
  svc::DeviceRecord device;
};

inline ServiceWorld& serviceWorld() {
  static ServiceWorld* w = new ServiceWorld();  // never destroyed: its worker outlives every input
  return *w;
}

}  // namespace qlm::fuzz
