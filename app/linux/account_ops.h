// The account operations of the core that the pages call: signing in by
// e-mail or in the browser, signing out, renaming this computer, removing
// another computer and deleting the account. Each is a function that runs
// the operation, or empty when the core in this build does not offer it;
// the pages show a control only while its operation is there. Safe to copy;
// the functions may be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "core/base/result.h"

namespace qlm {
class App;
}

namespace qlm::ui {

struct AccountOps {
  // Asks the account service to e-mail a 6-digit code to the address.
  std::function<Status(const std::string& email)> emailCode;
  // Signs in with the address and a code or a password (either may be "";
  // both given set a new password).
  std::function<Status(const std::string& email, const std::string& code, const std::string& password)> emailSignIn;
  // Starts a browser sign-in with a provider; gives the address to open.
  std::function<Result<std::string>(const std::string& provider)> beginSignIn;
  std::function<void()> cancelSignIn;
  std::function<Status()> signOut;
  std::function<Status()> deleteAccount;
  std::function<Status(const std::string& name)> renameDevice;
  std::function<Status(const std::string& id)> removeDevice;
};

// The operations `core` offers. `core` must outlive the functions.
AccountOps accountOps(qlm::App& core);

}  // namespace qlm::ui
