/*
 * Sends single requests to the account service and the mesh service and turns the answers into
 * values or errors. Both calls check the address before sending and sort failures alike: a TLS
 * set-up error passes through unchanged, another transport error is logged and wrapped in a fixed
 * text, and a status other than 200 becomes kErrService. Nothing is kept between calls.
 */
#include "core/account/account_client.h"

#include "core/account/service_url.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/proto/device_json.h"

namespace qlm {

// Never fails: a body that is not a JSON object gives an answer with its fields empty, so even
// after a 200 the caller has to check the fields it needs.
AccountAnswer decodeAccountAnswer(std::string_view body) {
  AccountAnswer a;
  auto j = parseJson(body);
  if (!j || !j.value().is_object()) return a;
  for (auto [key, field] : {std::pair{"token", &a.Token},
                            {"account", &a.AccountID},
                            {"device", &a.DeviceID},
                            {"challenge", &a.Challenge},
                            {"error", &a.ErrorText}}) {
    // One unreadable field is emptied and the rest are still read.
    if (!readString(j.value(), key, *field)) field->clear();
  }
  return a;
}

Result<AccountAnswer> accountCall(HttpClient& http, const CallContext& ctx, const std::string& base,
                                  const std::string& method, const std::string& path,
                                  const std::optional<std::string>& body, const std::string& bearer) {
  // The two parts are joined with no separator, so the slash between them must come from base or
  // path.
  auto url = checkServiceURL(base + path, UrlUse::Http, plainServiceAllowed());
  if (!url) return url.error();
  HttpRequest req;
  req.method = method;
  req.url = url.value();
  req.body = body;
  req.bearer = bearer;
  auto answer = http.send(req, ctx, kMaxAnswerBytes);
  if (!answer && answer.error().is(kErrTlsSetup)) return answer.error();
  if (!answer) {
    logf("account service: %s %s: %s", method.c_str(), path.c_str(), answer.error().message().c_str());
    return Error::wrapping(kNoConnectionText, answer.error());
  }
  AccountAnswer a = decodeAccountAnswer(answer->body);
  if (answer->status == 200) return a;
  // A 204 lands here too; without an error text in the body, the status line is the message.
  return Error(kErrService, a.ErrorText.empty() ? answer->statusLine : a.ErrorText);
}

Result<RegisterResult> joinCall(HttpClient& http, const CallContext& ctx, const std::string& meshBase,
                                const std::string& body) {
  auto url = meshJoinURL(meshBase, plainServiceAllowed());
  if (!url) return url.error();
  HttpRequest req;
  // The method is left at HttpRequest's default.
  req.url = url.value();
  req.body = body;
  auto answer = http.send(req, ctx, kMaxAnswerBytes);
  if (!answer && answer.error().is(kErrTlsSetup)) return answer.error();
  if (!answer) {
    logf("mesh service: join: %s", answer.error().message().c_str());
    return Error::wrapping(kNoServiceText, answer.error());
  }
  if (answer->status != 200) {
    AccountAnswer a = decodeAccountAnswer(answer->body);
    return Error(kErrService, a.ErrorText.empty() ? answer->statusLine : a.ErrorText);
  }
  // Stricter than decodeAccountAnswer: a malformed body fails the join.
  auto j = parseJson(answer->body);
  if (!j) return j.error();
  if (!j.value().is_object()) return Error("the join answer is not a JSON object");
  RegisterResult r;
  QLM_TRY(readString(j.value(), "account", r.AccountID));
  QLM_TRY(readString(j.value(), "device", r.DeviceID));
  // A missing or null list means no devices; another non-array value is an error.
  if (const Json* list = findKey(j.value(), "devices"); list && !list->is_null()) {
    if (!list->is_array()) return Error("devices: not a list");
    for (const Json& e : *list) {
      auto d = deviceFromJson(e);
      // One bad entry drops the whole result, so callers never get a partial list.
      if (!d) return d.error();
      r.Devices.push_back(std::move(d.value()));
    }
  }
  return r;
}

}  // namespace qlm
