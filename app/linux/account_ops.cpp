/*
 * Finds out at compile time which account operations the core class has and wraps each one found
 * in a function. The pages then test those functions for emptiness and need not know the core's
 * class. The wrappers hold the core by reference and pass arguments and results straight through.
 */
#include "app/linux/account_ops.h"

#include <concepts>

#include "core/app/app.h"

namespace qlm::ui {

namespace {

// Each operation is taken when the core has it with the expected form;
// a core without it leaves the function empty.
template <class Core>
AccountOps opsOf(Core& core) {
  // This has to be a template: only there does if constexpr drop a branch that would not compile,
  // such as a call to a member the core lacks.
  AccountOps ops;
  // The test covers the result as well as the arguments. A member of the same name that returned
  // void would fail it and leave the function empty.
  if constexpr (requires(Core & c, const std::string& s) {
                  { c.accountEmailCode(s) } -> std::convertible_to<Status>;
                }) {
    ops.emailCode = [&core](const std::string& email) -> Status { return core.accountEmailCode(email); };
  }
  if constexpr (requires(Core & c, const std::string& s) {
                  { c.accountEmailSignIn(s, s, s) } -> std::convertible_to<Status>;
                }) {
    ops.emailSignIn = [&core](const std::string& email, const std::string& code,
                              const std::string& password) -> Status {
      // All three are strings, so the compiler would not notice a swapped order.
      return core.accountEmailSignIn(email, code, password);
    };
  }
  if constexpr (requires(Core & c, const std::string& s) {
                  { c.beginSignIn(s) } -> std::convertible_to<Result<std::string>>;
                }) {
    ops.beginSignIn = [&core](const std::string& provider) -> Result<std::string> {
      return core.beginSignIn(provider);
    };
  }
  // No result is asked for, so any return type passes and its value is dropped.
  if constexpr (requires(Core & c) { c.cancelSignIn(); }) {
    ops.cancelSignIn = [&core] { core.cancelSignIn(); };
  }
  if constexpr (requires(Core & c) {
                  { c.signOut() } -> std::convertible_to<Status>;
                }) {
    ops.signOut = [&core]() -> Status { return core.signOut(); };
  }
  if constexpr (requires(Core & c) {
                  { c.deleteAccount() } -> std::convertible_to<Status>;
                }) {
    ops.deleteAccount = [&core]() -> Status { return core.deleteAccount(); };
  }
  if constexpr (requires(Core & c, const std::string& s) {
                  { c.renameDevice(s) } -> std::convertible_to<Status>;
                }) {
    ops.renameDevice = [&core](const std::string& name) -> Status { return core.renameDevice(name); };
  }
  if constexpr (requires(Core & c, const std::string& s) {
                  { c.removeDevice(s) } -> std::convertible_to<Status>;
                }) {
    ops.removeDevice = [&core](const std::string& id) -> Status { return core.removeDevice(id); };
  }
  return ops;
}

}  // namespace

// The full definition of the core class must be included above, or the tests could not see its
// members.
AccountOps accountOps(qlm::App& core) { return opsOf(core); }

}  // namespace qlm::ui
