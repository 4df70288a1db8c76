// The account commands of qlm: email-code, sign-in, sign-out,
// remove-device and delete-account. Each runs in the `qlm run` that serves
// the data directory (handed over its control socket as one line), or,
// when none runs, on the core opened by the command itself.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/sync.h"

namespace qlm {

class App;

struct AccountRequest {
  // "email-code", "sign-in", "sign-out", "remove-device", "delete-account";
  // on the control socket also "sign-in-wait", the second half of a
  // browser sign-in (sign-in with a provider answers its address at once).
  std::string op;
  std::string email;
  std::string code;
  std::string password;  // sign-in only; wiped by the destructor
  std::string id;        // remove-device
  std::string provider;  // sign-in in the browser: the provider's ID
  std::string url;       // "sign-in-wait": the address the browser sign-in began with
  ~AccountRequest();
};

// Whether `command` is one of the account commands.
bool isAccountCommand(std::string_view command);

// The longest a browser sign-in is waited for (its own limit is 10 minutes).
inline constexpr Duration kBrowserSignInWait = std::chrono::minutes(11);

// The control socket line of a request: "account " and a JSON object.
std::string encodeAccountRequest(const AccountRequest& req);
// The request of such a line; an error when the line is not one.
Result<AccountRequest> decodeAccountRequest(std::string_view line);

// The snapshot's "account" object as one line of JSON ("{}" without one).
std::string accountJson(App& app);

// Runs `req` on `app`. `running` tells whether the App was started (a
// `qlm run`); otherwise the mesh service session is started here when the
// command needs it. Gives the sentence to print, or the error.
Result<std::string> runAccountRequest(App& app, const AccountRequest& req, bool running);

}  // namespace qlm
