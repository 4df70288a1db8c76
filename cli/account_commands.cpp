/*
 * Carries out the account commands and turns them into lines for the control socket.
 * encodeAccountRequest writes a request as a prefix and a JSON object, decodeAccountRequest reads
 * it back, and runAccountRequest acts on the App and gives the text to print. Asking for a code
 * and signing in come first there, as they do not wait for the mesh service session; for the
 * remaining commands an App that is not running has its session started and waited for.
 */
#include "cli/account_commands.h"

#include "core/account/email_auth.h"
#include "core/app/app.h"
#include "core/base/crypto.h"
#include "core/base/json.h"
#include "core/base/text.h"

namespace qlm {
namespace {

constexpr const char* kLinePrefix = "account ";
constexpr Duration kSessionWait = std::chrono::seconds(30);

// Waits until the mesh service session is connected; false when it is not
// within `limit` or when there is no account to connect with.
bool waitConnected(App& app, Duration limit) {
  // The snapshot is read before the deadline is tested, so a session that is already up counts
  // even with a limit of zero.
  Clock::time_point deadline = deadlineIn(limit);
  for (;;) {
    Snapshot s = app.snapshot();
    if (s.ServiceState.Connected) return true;
    if (!s.SignedIn || Clock::now() >= deadline) return false;
    app.waitChanged(std::chrono::seconds(1));
  }
}

}  // namespace

std::string accountJson(App& app) {
  auto j = parseJson(app.snapshot().toJson());
  if (!j || !j.value().is_object() || !j.value().contains("account")) return "{}";
  return dumpJson(j.value()["account"]);
}

// Declaring a destructor leaves the struct without an implicit move, so moving a request copies
// the password and each copy wipes its own.
AccountRequest::~AccountRequest() { wipeString(password); }

// "sign-in-wait" is left out because it is only for the control socket; decodeAccountRequest
// admits it separately.
bool isAccountCommand(std::string_view c) {
  return c == "email-code" || c == "sign-in" || c == "sign-out" || c == "remove-device" || c == "delete-account";
}

std::string encodeAccountRequest(const AccountRequest& req) {
  // "op" is written even when empty, so the object has a member before the comma that the password
  // is joined with below.
  OrderedJson j = {{"op", req.op}};
  if (!req.email.empty()) j["email"] = req.email;
  if (!req.code.empty()) j["code"] = req.code;
  if (!req.id.empty()) j["id"] = req.id;
  if (!req.provider.empty()) j["provider"] = req.provider;
  if (!req.url.empty()) j["url"] = req.url;
  std::string line = kLinePrefix + dumpJson(j);
  if (!req.password.empty()) {
    // Added last, through a JSON string of its own, so that no JSON object
    // keeps a copy of the password.
    std::string quoted = dumpJson(Json(req.password));
    // Reopens the object by dropping its closing brace: {"op":"sign-in"} with the password x
    // becomes {"op":"sign-in","password":"x"}.
    line.pop_back();
    line += ",\"password\":" + quoted + "}";
    wipeString(quoted);
  }
  return line;
}

Result<AccountRequest> decodeAccountRequest(std::string_view line) {
  if (!hasPrefix(line, kLinePrefix)) return Error("not an account command");
  auto j = parseJson(line.substr(std::string_view(kLinePrefix).size()));
  if (!j) return j.error();
  if (!j.value().is_object()) return Error("not an account command");
  AccountRequest r;
  for (auto [key, field] : {std::pair{"op", &r.op},
                            {"email", &r.email},
                            {"code", &r.code},
                            {"password", &r.password},
                            {"id", &r.id},
                            {"provider", &r.provider},
                            {"url", &r.url}}) {
    QLM_TRY(readString(j.value(), key, *field));
  }
  // Wipes the copy in the parsed tree; looking up a missing key adds a null, which the string test
  // skips.
  if (Json* p = &j.value()["password"]; p->is_string()) wipeString(p->get_ref<std::string&>());
  if (!isAccountCommand(r.op) && r.op != "sign-in-wait") return Error("unknown account command " + goQuote(r.op));
  return r;
}

Result<std::string> runAccountRequest(App& app, const AccountRequest& req, bool running) {
  if (req.op == "email-code") {
    QLM_TRY(app.accountEmailCode(req.email));
    return strf("A sign-in code was sent to %s.", normaliseEmail(req.email).c_str());
  }
  // Has to stand before the plain sign-in branch, which would treat the request as an email
  // sign-in.
  if (req.op == "sign-in" && !req.provider.empty()) return app.beginSignIn(req.provider);
  if (req.op == "sign-in-wait") {
    QLM_TRY(app.waitSignIn(req.url, kBrowserSignInWait));
    return accountJson(app);
  }
  if (req.op == "sign-in") {
    QLM_TRY(app.accountEmailSignIn(req.email, req.code, req.password));
    Snapshot s = app.snapshot();
    return strf("Signed in as %s (account %s).", s.account ? s.account->Display.c_str() : "",
                s.account ? s.account->ID.c_str() : "");
  }
  // The other commands go through the mesh service session.
  if (!running) {
    app.startAccount();
    // The result is not used: after a timeout the command is still tried, and its own outcome is
    // reported.
    waitConnected(app, kSessionWait);
  }
  if (req.op == "sign-out") {
    QLM_TRY(app.signOut());
    return std::string("This computer is signed out.");
  }
  if (req.op == "remove-device") {
    QLM_TRY(app.removeDevice(req.id));
    if (req.id == app.identity().id()) return std::string("This computer is signed out.");
    return strf("%s was removed from the account.", req.id.c_str());
  }
  if (req.op == "delete-account") {
    QLM_TRY(app.deleteAccount());
    return std::string("The account was deleted.");
  }
  return Error("unknown account command " + goQuote(req.op));
}

}  // namespace qlm
