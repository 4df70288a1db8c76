#include "app/linux/account_ops.h"

#include <concepts>

#include "core/app/app.h"

namespace qlm::ui {

namespace {

// Each operation is taken when the core has it with the expected form;
// a core without it leaves the function empty.
template <class Core>
AccountOps opsOf(Core& core) {
  AccountOps ops;
  if constexpr (requires(Core& c, const std::string& s) {
                  { c.AccountEmailCode(s) } -> std::convertible_to<Status>;
                }) {
    ops.emailCode = [&core](const std::string& email) -> Status { return core.AccountEmailCode(email); };
  }
  if constexpr (requires(Core& c, const std::string& s) {
                  { c.AccountEmailSignIn(s, s, s) } -> std::convertible_to<Status>;
                }) {
    ops.emailSignIn = [&core](const std::string& email, const std::string& code,
                              const std::string& password) -> Status {
      return core.AccountEmailSignIn(email, code, password);
    };
  }
  if constexpr (requires(Core& c, const std::string& s) {
                  { c.BeginSignIn(s) } -> std::convertible_to<Result<std::string>>;
                }) {
    ops.beginSignIn = [&core](const std::string& provider) -> Result<std::string> {
      return core.BeginSignIn(provider);
    };
  }
  if constexpr (requires(Core& c) { c.CancelSignIn(); }) {
    ops.cancelSignIn = [&core] { core.CancelSignIn(); };
  }
  if constexpr (requires(Core& c) {
                  { c.SignOut() } -> std::convertible_to<Status>;
                }) {
    ops.signOut = [&core]() -> Status { return core.SignOut(); };
  }
  if constexpr (requires(Core& c) {
                  { c.DeleteAccount() } -> std::convertible_to<Status>;
                }) {
    ops.deleteAccount = [&core]() -> Status { return core.DeleteAccount(); };
  }
  if constexpr (requires(Core& c, const std::string& s) {
                  { c.RenameDevice(s) } -> std::convertible_to<Status>;
                }) {
    ops.renameDevice = [&core](const std::string& name) -> Status { return core.RenameDevice(name); };
  }
  if constexpr (requires(Core& c, const std::string& s) {
                  { c.RemoveDevice(s) } -> std::convertible_to<Status>;
                }) {
    ops.removeDevice = [&core](const std::string& id) -> Status { return core.RemoveDevice(id); };
  }
  return ops;
}

}  // namespace

AccountOps accountOps(qlm::App& core) { return opsOf(core); }

}  // namespace qlm::ui
