// The account commands of qlm: email-code, sign-in, sign-out,
// remove-device and delete-account. Each runs in the `qlm run` that serves
// the data directory (handed over its control socket as one line), or,
// when none runs, on the core opened by the command itself.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qlm {

class App;

struct AccountRequest {
  std::string op;  // "email-code", "sign-in", "sign-out", "remove-device", "delete-account"
  std::string email;
  std::string code;
  std::string password;  // sign-in only; wiped by the destructor
  std::string id;        // remove-device
  ~AccountRequest();
};

// Whether `command` is one of the account commands.
bool isAccountCommand(std::string_view command);

// The control socket line of a request: "account " and a JSON object.
std::string encodeAccountRequest(const AccountRequest& req);
// The request of such a line; an error when the line is not one.
Result<AccountRequest> decodeAccountRequest(std::string_view line);

// Runs `req` on `app`. `running` tells whether the App was started (a
// `qlm run`); otherwise the mesh service session is started here when the
// command needs it. Gives the sentence to print, or the error.
Result<std::string> runAccountRequest(App& app, const AccountRequest& req, bool running);

}  // namespace qlm
