// The App's account operations: each hands its work to the AccountSession.
#include "core/account/account_session.h"
#include "core/app/app.h"

namespace qlm {

bool App::AccountSignedIn() { return account_->signedInAtAccountService(); }

Status App::AccountEmailCode(const std::string& email) { return account_->emailCode(email); }

Status App::AccountEmailSignIn(const std::string& email, const std::string& code, const std::string& password) {
  return account_->emailSignIn(email, code, password);
}

void App::StartAccount() { account_->start(); }

Status App::RemoveDevice(const std::string& id) { return account_->removeDevice(id); }

Status App::RenameDevice(const std::string& name) { return account_->renameDevice(name); }

Status App::SignOut() { return account_->signOut(); }

Status App::DeleteAccount() { return account_->deleteAccount(); }

}  // namespace qlm
