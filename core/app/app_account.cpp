// The App's account operations: each hands its work to the AccountSession.
#include "core/account/account_session.h"
#include "core/app/app.h"

namespace qlm {

// openApp() sets account_ before it hands out the App, so these calls need no null check. Each
// Status goes back to the caller unchanged.
bool App::accountSignedIn() { return account_->signedInAtAccountService(); }

Status App::accountEmailCode(const std::string& email) { return account_->emailCode(email); }

Status App::accountEmailSignIn(const std::string& email, const std::string& code, const std::string& password) {
  return account_->emailSignIn(email, code, password);
}

// Returns nothing; a front end sees how the session fares through snapshot(), which asks account_
// for its service state.
void App::startAccount() { account_->start(); }

Status App::removeDevice(const std::string& id) { return account_->removeDevice(id); }

Status App::renameDevice(const std::string& name) { return account_->renameDevice(name); }

Status App::signOut() { return account_->signOut(); }

Status App::deleteAccount() { return account_->deleteAccount(); }

}  // namespace qlm
