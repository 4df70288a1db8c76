/*
 * Answers the HTTP requests of the account and mesh service. handle() splits the target and sends
 * Apple's sign-in return to appleReturn() and the rest to route(), which picks a handler by exact
 * path. A JSON handler goes through jsonBody() and readStrings(), calls Accounts or Mesh, and
 * turns the result into a reply with okReply() or errorReply(). connectTarget() is a separate
 * entry, asked before a connection is upgraded to a WebSocket.
 */
#include "service/api.h"

#include "core/base/html.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "service/api_error.h"
#include "service/tokens.h"
#include "service/url.h"

namespace qlm::svc {
namespace {

constexpr const char* kBadRequest = "The request could not be read.";
constexpr const char* kNotJson = "Send the request as JSON, with Content-Type: application/json.";

HttpReplyOut jsonReply(int status, const Json& body) {
  HttpReplyOut r;
  r.status = status;
  r.body = dumpJson(body);
  return r;
}

// Only a refusal's own sentence reaches the caller. For example, an error of kind kErrTooMany
// gives 429 with its message, while one of no listed kind is logged and answered with 500 and the
// fixed kInternalText.
HttpReplyOut errorReply(const Error& e) {
  if (!isRefusal(e)) {
    logf("service: %s", e.message().c_str());
    return jsonReply(500, Json{{"error", kInternalText}});
  }
  return jsonReply(httpStatusOf(e), Json{{"error", e.message()}});
}

HttpReplyOut okReply(Json body = Json::object()) { return jsonReply(200, body); }

// Title and text go into the page unescaped, so pass fixed text only, as the callers below do;
// request data would need htmlEscape() first.
HttpReplyOut htmlReply(int status, const std::string& title, const std::string& text) {
  HttpReplyOut r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" + title +
           "</h1><p>" + text + "</p></body></html>\n";
  return r;
}

// Whether a Content-Type header value names JSON: "application/json" in any
// case, with or without parameters such as "; charset=utf-8".
bool isJsonType(std::string_view contentType) {
  // Without a semicolon find() returns npos and substr() keeps the whole value. An absent header
  // arrives empty and so does not count as JSON.
  std::string_view type = contentType.substr(0, contentType.find(';'));
  return asciiLower(trimSpace(type)) == "application/json";
}

// The body as a JSON object; string fields are read with the program's rules.
// Only a body declared as JSON is read: a web page can make a browser post
// text/plain, form or multipart bodies to any address, the user's own
// computer included, without asking the service first, but never JSON.
Result<Json> jsonBody(const HttpRequestIn& req) {
  if (!isJsonType(req.contentType)) return refuse(kErrUnsupportedType, kNotJson);
  auto j = parseJson(req.body);
  // An array or a bare string is valid JSON but is refused too, since the handlers look up fields
  // by key.
  if (!j || !j.value().is_object()) return refuse(kErrBadRequest, kBadRequest);
  return j;
}

// Reads the fields in the order listed and stops at the first that readString() rejects. Earlier
// outputs are already filled by then, so a caller must drop them on failure.
Status readStrings(const Json& j, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (const auto& [key, out] : fields) {
    if (!readString(j, key, *out)) return refuse(kErrBadRequest, kBadRequest);
  }
  return {};
}

}  // namespace

// Keeps references and a plain pointer and owns none of them; they must outlive the Api.
Api::Api(Accounts& accounts, Mesh& mesh, IdTokenVerifier* providers)
    : accounts_(accounts), mesh_(mesh), providers_(providers) {}

HttpReplyOut Api::handle(const HttpRequestIn& req) {
  auto [path, query] = splitTarget(req.target);
  HttpReplyOut r;
  try {
    // Handled ahead of route() because Apple's answer is a form, which the JSON check there would
    // refuse, and because a browser shows the reply, so it must be HTML.
    if (path == "/v1/app/apple/return") {
      r = appleReturn(req, query);
    } else {
      r = route(req, path);
    }
  } catch (const std::exception& e) {
    // The JSON library throws on misuse; never let that leave a request.
    r = errorReply(Error(std::string("unexpected: ") + e.what()));
  }
  // Logs the path without its query, which on the Apple return can hold an ID token and a code.
  debugf("http %s %s %d", req.method.c_str(), path.c_str(), r.status);
  return r;
}

HttpReplyOut Api::route(const HttpRequestIn& req, const std::string& path) {
  const std::string& m = req.method;
  // Shared entry of the JSON routes: a wrong method gives 405, then a bad type or body gives 415
  // or 400, and only then does fn run. It runs before post() returns, so handlers may capture
  // locals by reference.
  auto post = [&](auto&& fn) -> HttpReplyOut {
    if (m != "POST") return jsonReply(405, Json{{"error", "Method not allowed."}});
    auto body = jsonBody(req);
    if (!body) return errorReply(body.error());
    return fn(body.value());
  };

  // Answers any method and asks neither Accounts nor Mesh, so "ok" shows only that requests are
  // being served.
  if (path == "/healthz") {
    HttpReplyOut r;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "ok\n";
    return r;
  }
  if (path == "/v1/app/email/code") {
    return post([&](const Json& j) {
      std::string email;
      if (auto s = readStrings(j, {{"email", &email}}); !s) return errorReply(s.error());
      auto st = accounts_.emailCode(email, req.clientIp);
      return st ? okReply() : errorReply(st.error());
    });
  }
  if (path == "/v1/app/email/signin") {
    return post([&](const Json& j) {
      EmailSignIn in;
      if (auto s = readStrings(j, {{"app", &in.app},
                                   {"pub", &in.pub},
                                   {"email", &in.email},
                                   {"name", &in.name},
                                   {"platform", &in.platform},
                                   {"verifier", &in.verifier},
                                   {"code", &in.code},
                                   {"new_verifier", &in.newVerifier}});
          !s) {
        return errorReply(s.error());
      }
      auto a = accounts_.emailSignIn(in, req.clientIp);
      if (!a) return errorReply(a.error());
      return okReply(
          Json{{"token", a.value().token}, {"account", a.value().accountId}, {"device", a.value().deviceId}});
    });
  }
  if (path == "/v1/app/signin") {
    return post([&](const Json& j) {
      ProviderSignIn in;
      if (auto s = readStrings(j, {{"app", &in.app},
                                   {"pub", &in.pub},
                                   {"id_token", &in.idToken},
                                   {"name", &in.name},
                                   {"platform", &in.platform},
                                   {"apple_code", &in.appleCode},
                                   {"apple_redirect", &in.appleRedirect}});
          !s) {
        return errorReply(s.error());
      }
      auto a = accounts_.providerSignIn(in, providers_, req.clientIp);
      if (!a) return errorReply(a.error());
      return okReply(
          Json{{"token", a.value().token}, {"account", a.value().accountId}, {"device", a.value().deviceId}});
    });
  }
  if (path == "/v1/app/token/challenge") {
    return post([&](const Json& j) {
      std::string dev;
      if (auto s = readStrings(j, {{"dev", &dev}}); !s) return errorReply(s.error());
      auto c = accounts_.tokenChallenge(dev, req.clientIp);
      return c ? okReply(Json{{"challenge", c.value()}}) : errorReply(c.error());
    });
  }
  // Second step of a renewal: the client sends back the challenge from the route above together
  // with its signature. The Api itself remembers nothing between the two calls.
  if (path == "/v1/app/token") {
    return post([&](const Json& j) {
      std::string dev, challenge, sig;
      if (auto s = readStrings(j, {{"dev", &dev}, {"challenge", &challenge}, {"sig", &sig}}); !s) {
        return errorReply(s.error());
      }
      auto t = accounts_.renewToken(dev, challenge, sig, req.clientIp);
      return t ? okReply(Json{{"token", t.value()}}) : errorReply(t.error());
    });
  }
  // Both routes take their token from the Authorization header and read no body, so they need no
  // JSON content type. The path alone decides between signing out one device and deleting the
  // whole account.
  if (path == "/v1/app/device" || path == "/v1/app/me") {
    if (m != "DELETE") return jsonReply(405, Json{{"error", "Method not allowed."}});
    std::string token = bearerToken(req.authorization);
    Status st = path == "/v1/app/device" ? accounts_.signOutDevice(token) : accounts_.deleteAccount(token);
    return st ? okReply() : errorReply(st.error());
  }
  if (path == "/v1/join") {
    return post([&](const Json& j) {
      JoinRequest in;
      if (auto s =
              readStrings(j, {{"token", &in.token}, {"pub", &in.pub}, {"name", &in.name}, {"platform", &in.platform}});
          !s) {
        return errorReply(s.error());
      }
      auto body = mesh_.join(in, req.clientIp);
      if (!body) return errorReply(body.error());
      HttpReplyOut r;
      // join() returns the finished reply text, so it goes out as it is; okReply() would encode it
      // a second time.
      r.body = body.value();
      return r;
    });
  }
  // The front hands upgrade requests to connectTarget(), so only an ordinary HTTP request arrives
  // here.
  if (path == "/v1/connect") {
    return jsonReply(400, Json{{"error", "This address takes WebSocket connections only."}});
  }
  return jsonReply(404, Json{{"error", "Not found."}});
}

HttpReplyOut Api::appleReturn(const HttpRequestIn& req, const std::string& query) {
  if (req.method != "POST" && req.method != "GET") {
    return htmlReply(405, "Not signed in", "This address takes sign-in answers only.");
  }
  std::map<std::string, std::string> form = req.method == "POST" ? parseForm(req.body) : parseForm(query);
  // The reference stays valid while the form[...] lookups below add missing keys, because
  // inserting into a std::map moves no element. A missing field reads as an empty string.
  const std::string& state = form["state"];
  // The program's state is "<port>.<random>": the port of its loopback server.
  size_t dot = state.find('.');
  // "51234.abc" gives "51234". With no dot the length is 0, so the digits are empty and the answer
  // is refused.
  std::string digits = state.substr(0, dot == std::string::npos ? 0 : dot);
  long port = 0;
  // Five digits at most keep std::stol() from overflowing, and the digit check keeps it from
  // throwing on other text or accepting a sign. "70000" passes both and is stopped by the range
  // check below.
  bool ok = !digits.empty() && digits.size() <= 5;
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (ok) port = std::stol(digits);
  if (!ok || port < 1 || port > 65535) {
    return htmlReply(400, "Not signed in", "This sign-in answer is not valid. Start the sign-in again in Quillmoor.");
  }
  std::vector<std::pair<std::string, std::string>> params = {{"state", state}};
  // The ID token decides between success and failure. Only the fields named here are passed on;
  // anything else in the answer is dropped.
  if (!form["id_token"].empty()) {
    params.emplace_back("id_token", form["id_token"]);
    params.emplace_back("code", form["code"]);
  } else {
    params.emplace_back("error", form["error"].empty() ? "no ID token" : form["error"]);
    params.emplace_back("error_description", form["error_description"]);
  }
  // The answer goes on as a form the page posts at once, never in an
  // address: an address with the ID token and code would stay in the
  // browser's history. (Every answer carries no-store and no referrer.)
  std::string inputs;
  // The values come from the request, so they are escaped to stay inside their quoted attributes.
  for (const auto& [k, v] : params) {
    inputs += "<input type=\"hidden\" name=\"" + htmlEscape(k) + "\" value=\"" + htmlEscape(v) + "\">";
  }
  HttpReplyOut r;
  r.status = 200;
  r.contentType = "text/html; charset=utf-8";
  // The host is fixed to the loopback address and only the checked port varies, so the form can go
  // only to the user's own computer. The button serves browsers that run no scripts.
  r.body = strf(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Signing in</title></head>"
      "<body onload=\"document.forms[0].submit()\"><form method=\"post\" action=\"http://127.0.0.1:%ld/\">%s"
      "<noscript><p>Returning to Quillmoor.</p><button type=\"submit\">Continue</button></noscript></form>"
      "</body></html>\n",
      port, inputs.c_str());
  return r;
}

// Fills device only on success and refusal only on failure. A missing query field is passed to
// checkConnect() as an empty string. The refusal is logged here because these requests do not pass
// through handle().
bool Api::connectTarget(const HttpRequestIn& req, DeviceRecord& device, HttpReplyOut& refusal) {
  auto [path, query] = splitTarget(req.target);
  std::map<std::string, std::string> q = parseForm(query);
  auto d = mesh_.checkConnect(q["account"], q["device"]);
  if (!d) {
    refusal = errorReply(d.error());
    debugf("http GET %s %d", path.c_str(), refusal.status);
    return false;
  }
  device = d.value();
  return true;
}

}  // namespace qlm::svc
