// The App's side of the mesh service session: starting and replacing the
// Service, and the user operations that go through it (removing a device,
// renaming this one, signing out, deleting the account).
//
// Locks: App::mu_ guards svc_; startService holds it while it replaces
// the Service (which reads the account under the engine lock), so the App
// lock is always taken before the engine lock. No lock is held while a
// request waits for its reply.
#include "core/account/mesh_service.h"
#include "core/app/app.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/proto/contract.h"

namespace qlm {
namespace {

constexpr Duration kRemoveLimit = std::chrono::seconds(10);
constexpr Duration kRenameLimit = std::chrono::seconds(10);
constexpr Duration kSignOutRemoveLimit = std::chrono::seconds(8);
constexpr Duration kDeleteAccountLimit = std::chrono::seconds(15);
constexpr Duration kSessionEndWait = std::chrono::seconds(5);

constexpr const char* kNotSignedIn = "Not signed in.";
constexpr const char* kNotConnected =
    "Not connected to the Quillmoor service. Check the internet connection and try again.";
}  // namespace

void App::StartAccount() {
  auto [active, halvex] = eng_->withConfig([](const Config& c) {
    bool a = c.account.has_value() && !c.Removed;
    return std::pair{a, a && c.account->Halvex};
  });
  if (!active) return;
  startService();
  if (halvex) startTokenLoop();
}

void App::startService() {
  {
    MutexLock lock(mu_);
    if (stopping_.fired()) return;
    if (svc_) svc_->Close();
    svc_ = StartService(*eng_, service_);
  }
  notify();
}

Result<std::shared_ptr<Service>> App::service() {
  MutexLock lock(mu_);
  if (!svc_) return Error(kNotSignedIn);
  return svc_;
}

Status App::RemoveDevice(const std::string& id) {
  if (id == id_->id()) return SignOut();
  auto svc = service();
  if (!svc) return svc.error();
  SvcMsg m;
  m.T = "remove";
  m.ID = id;
  auto reply = svc.value()->Request(deadlineIn(kRemoveLimit), std::move(m));
  if (!reply) return reply.error();
  // The device list without it comes back as a "devices" message.
  return {};
}

Status App::RenameDevice(const std::string& name) {
  std::string n = trimSpace(name);
  // Control characters and broken UTF-8 would be stored, announced to
  // every peer and refused by the service: refused here with the same text.
  if (!validDeviceName(n)) return Error(kBadDeviceName);
  Status saved = eng_->withConfig([&](Config& c) -> Status {
    std::string before = c.Name;
    c.Name = n;
    Status st = c.save();
    if (!st) c.Name = std::move(before);
    return st;
  });
  if (!saved) return saved.error();
  std::shared_ptr<Service> svc;
  {
    MutexLock lock(mu_);
    svc = svc_;
  }
  if (svc) {
    SvcMsg m;
    m.T = "rename";
    m.Name = n;
    if (auto r = svc->Request(deadlineIn(kRenameLimit), std::move(m)); !r) {
      logf("rename at the service: %s", r.error().message().c_str());
    }
  }
  eng_->kickAll();
  notify();
  return {};
}

void App::clearAccount() {
  Status saved = eng_->withConfig([](Config& c) -> Status {
    c.account.reset();
    c.Removed = false;
    return c.save();
  });
  if (!saved) logf("config: %s", saved.error().message().c_str());
  eng_->setHub(nullptr);
  eng_->SetDevices({});
}

Status App::SignOut() {
  if (AccountSignedIn()) accountSignOut();
  std::shared_ptr<Service> svc;
  {
    MutexLock lock(mu_);
    svc = std::move(svc_);
  }
  if (svc) {
    SvcMsg m;
    m.T = "remove";
    m.ID = id_->id();
    if (auto r = svc->Request(deadlineIn(kSignOutRemoveLimit), std::move(m)); !r) {
      debugf("sign-out at the mesh service: %s", r.error().message().c_str());
    }
    // The session must be over before the account is forgotten: a removal
    // notice it handled later would mark the signed-out computer removed.
    svc->Close();
    svc->waitDone(kSessionEndWait);
  }
  clearAccount();
  logf("signed out");
  notify();
  return {};
}

Status App::DeleteAccount() {
  auto got = service();
  if (!got) return got.error();
  std::shared_ptr<Service> svc = got.value();
  if (!svc->Connected().first) return Error(kNotConnected);
  bool deletedAtAccountService = false;
  if (AccountSignedIn()) {
    QLM_TRY(accountDelete());
    deletedAtAccountService = true;
  }
  SvcMsg m;
  m.T = "delete_account";
  if (auto r = svc->Request(deadlineIn(kDeleteAccountLimit), std::move(m)); !r) {
    // Once the account service has deleted the account, the mesh service
    // ends every session of it, so its own answer may never come: the
    // account is gone all the same.
    if (!deletedAtAccountService) return r.error();
    debugf("delete at the mesh service: %s", r.error().message().c_str());
  }
  {
    MutexLock lock(mu_);
    if (svc_ == svc) svc_.reset();
  }
  svc->Close();
  svc->waitDone(kSessionEndWait);
  eng_->markRemoved();
  clearAccount();
  setAccountToken("");
  logf("account deleted");
  notify();
  return {};
}

}  // namespace qlm
