/*
 * Runs one sign-in from the address opened in the browser to an ID token or an error. start()
 * makes the secrets, opens the local server and builds the address; the server then passes
 * requests to handle(), which hands an outcome to finish(), while the caller blocks in wait() on
 * done_. The outcome is shared under mu_, and done_ fires only after it is stored. The verifier
 * and redirect sent by exchange() must be those behind the authorization address, so start()
 * settles both before building it.
 */
#include "core/account/sign_in_flow.h"

#include "core/account/account_client.h"
#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/html.h"
#include "core/base/json.h"
#include "core/base/text.h"

namespace qlm {
namespace {

constexpr const char* kSignedInTitle = "Signed in";
constexpr const char* kNotSignedInTitle = "Not signed in";
constexpr const char* kBackToApp = "You can close this tab and go back to Quillmoor.";

std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace

std::string randToken(size_t n) { return base64UrlEncode(randomBytes(n)); }

std::string codeChallenge(const std::string& verifier) {
  Sha256Digest d = sha256(std::string_view(verifier));
  return base64UrlEncode(d);
}

// A relayed provider gets no code challenge and `verifier` goes unused: handle() takes the ID
// token straight from the form, with no exchange to prove.
std::string authorizationURL(const Provider& p, const std::string& nonce, const std::string& redirect,
                             const std::string& state, const std::string& verifier) {
  std::vector<std::pair<std::string, std::string>> q;
  if (p.Relay) {
    q = {{"client_id", p.ClientID},
         {"nonce", nonce},
         {"redirect_uri", redirect},
         {"response_mode", "form_post"},
         {"response_type", "code id_token"},
         {"scope", joinScopes(p.Scopes)},
         {"state", state}};
  } else {
    q = {{"client_id", p.ClientID},
         {"code_challenge", codeChallenge(verifier)},
         {"code_challenge_method", "S256"},
         {"nonce", nonce},
         {"prompt", "select_account"},
         {"redirect_uri", redirect},
         {"response_type", "code"},
         {"scope", joinScopes(p.Scopes)},
         {"state", state}};
  }
  return p.AuthURL + "?" + formEncode(q);
}

Result<std::string> tokenFromAnswer(const HttpAnswer& a) {
  std::string idToken, error, description;
  auto j = parseJson(a.body);
  if (j && j.value().is_object()) {
    // A field of another type counts as absent.
    (void)readString(j.value(), "id_token", idToken);
    (void)readString(j.value(), "error", error);
    (void)readString(j.value(), "error_description", description);
  }
  // An ID token counts only with status 200. Otherwise the description wins over the error code,
  // and a body that is not a JSON object falls through to the status line, as does a 200 with none
  // of the three fields.
  if (a.status == 200 && !idToken.empty()) return idToken;
  if (!description.empty()) return Error(description);
  if (!error.empty()) return Error(error);
  return Error("token request failed: " + a.statusLine);
}

std::string tokenDisplay(const std::string& idToken) {
  std::vector<std::string> parts = splitString(idToken, '.');
  // A signed JWT is header.claims.signature; only the middle part is decoded.
  if (parts.size() != 3) return "";
  auto claims = base64UrlDecode(parts[1]);
  if (!claims) return "";
  auto j = parseJson(toString(claims.value()));
  if (!j || !j.value().is_object()) return "";
  std::string email, user;
  (void)readString(j.value(), "email", email);
  (void)readString(j.value(), "preferred_username", user);
  return email.empty() ? user : email;
}

LoopbackReply resultPage(const std::string& title, const std::string& message) {
  // The message can be text taken from the browser's request (error_description), so it is escaped
  // before it enters the markup.
  std::string t = htmlEscape(title), m = htmlEscape(message);
  LoopbackReply r;
  r.status = 200;
  r.contentType = "text/html; charset=utf-8";
  r.body =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"color-scheme\" content=\"light dark\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
      t +
      "</title><style>html{color-scheme:light dark}body{margin:0;min-height:100vh;display:flex;"
      "align-items:center;justify-content:center;font:16px/1.5 system-ui,sans-serif}"
      "main{max-width:28rem;padding:1rem;text-align:center}h1{font-weight:600;font-size:1.6rem;margin:0 0 .5rem}"
      "</style></head><body><main><h1>" +
      t + "</h1><p>" + m + "</p></main></body></html>\n";
  return r;
}

bool sameSecret(const std::string& a, const std::string& b) {
  // Unequal lengths return at once; for equal ones the XOR of each byte pair is gathered into
  // diff, with no early exit.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<std::unique_ptr<SignInFlow>> SignInFlow::start(const Provider& p, const std::string& nonce,
                                                      const std::string& relayRedirect, HttpClient& http) {
  std::unique_ptr<SignInFlow> f(new SignInFlow(p, http));
  f->state_ = randToken(24);
  // 48 bytes encode to 64 characters, inside the 43 to 128 that PKCE allows for a verifier.
  f->verifier_ = randToken(48);
  // The handler keeps a bare pointer, which relies on the flow owning the server and closing it in
  // its destructor.
  SignInFlow* raw = f.get();
  auto srv = LoopbackServer::listen(p.Loopback == "localhost", [raw](const LoopbackRequest& r, StopSignal& closing) {
    return raw->handle(r, closing);
  });
  if (!srv) return srv.error();
  f->server_ = std::move(srv.value());
  // The port is known only once the server listens, so the redirect and the address built from it
  // have to come after listen().
  f->redirect_ = strf("http://%s:%d/", p.Loopback.c_str(), f->server_->port());
  if (p.Relay) {
    // The port leads the state so that the relay knows where to send the
    // browser.
    f->state_ = strf("%d.%s", f->server_->port(), randToken(24).c_str());
    f->redirect_ = relayRedirect;
  }
  f->url_ = authorizationURL(p, nonce, f->redirect_, f->state_, f->verifier_);
  return f;
}

// Closing comes before the wipe because a request being served may still read verifier_ in
// exchange(). server_ is null when listen() failed in start(). closer_ is declared after server_
// and so destroyed before it, which its callback needs.
SignInFlow::~SignInFlow() {
  if (server_) server_->close();
  wipeString(verifier_);
}

std::string SignInFlow::code() const {
  MutexLock lock(mu_);
  return code_;
}

// Stores the outcome, then wakes the waiter outside the lock, since wait() takes mu_ next. A late
// call returns before fire() and start(), so the close timer is set once. handle() calls this
// before it returns its page, hence the delayed close.
void SignInFlow::finish(std::string token, std::optional<Error> err) {
  {
    MutexLock lock(mu_);
    if (once_) return;
    once_ = true;
    token_ = std::move(token);
    err_ = std::move(err);
  }
  done_.fire();
  closer_.start(kFlowCloseDelay, [this] { server_->close(); });
}

FlowResult SignInFlow::wait(const CallContext& ctx) {
  Duration left = ctx.deadline == Clock::time_point::max() ? kForever : ctx.deadline - Clock::now();
  // waitFirst gives the index of the signal that fired: 0 for done_, 1 for ctx.stop, below 0 when
  // the time ran out.
  int first = ctx.stop ? waitFirst({&done_, ctx.stop}, left) : waitFirst({&done_}, left);
  // If the browser's return finishes the flow at the same moment, this finish() is ignored and the
  // stored result is given, not the timeout.
  if (first < 0) finish("", Error(kErrTimeout, "context deadline exceeded"));
  if (first > 0) finish("", Error(kSignInCancelled));
  MutexLock lock(mu_);
  return FlowResult{token_, err_};
}

Result<std::string> SignInFlow::exchange(const CallContext& ctx, const std::string& code) {
  std::vector<std::pair<std::string, std::string>> form = {{"client_id", provider_.ClientID}};
  if (!provider_.ClientSecret.empty()) form.emplace_back("client_secret", provider_.ClientSecret);
  form.emplace_back("code", code);
  form.emplace_back("code_verifier", verifier_);
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("redirect_uri", redirect_);
  HttpRequest req;
  req.method = "POST";
  req.url = provider_.TokenURL;
  req.body = formEncode(form);
  req.contentType = "application/x-www-form-urlencoded";
  req.accept = "application/json";
  auto a = http_.send(req, ctx, kMaxAnswerBytes);
  // The encoded body holds the code, the verifier and any client secret; wiping it before looking
  // at `a` covers failed calls too.
  wipeString(*req.body);
  if (!a) return a.error();
  return tokenFromAnswer(a.value());
}

LoopbackReply SignInFlow::handle(const LoopbackRequest& req, StopSignal& closing) {
  if (req.path != "/") return LoopbackReply{404, "text/plain; charset=utf-8", "404 page not found\n"};
  auto param = [&](const char* key) {
    auto it = req.params.find(key);
    return it == req.params.end() ? std::string() : it->second;
  };
  // A missing state reads as "" and fails on length. The check precedes the error branch, so an
  // `error` parameter alone cannot finish the flow.
  if (!sameSecret(param("state"), state_)) {
    return resultPage("Sign-in did not match", "Start again from Quillmoor.");
  }
  if (std::string error = param("error"); !error.empty()) {
    std::string description = param("error_description");
    std::string message = description.empty() ? error : description;
    finish("", Error(message));
    return resultPage(kNotSignedInTitle, message);
  }
  if (provider_.Relay) {
    std::string idToken = param("id_token");
    if (idToken.empty()) {
      finish("", Error("no ID token"));
      return resultPage(kNotSignedInTitle, "The provider did not return a sign-in.");
    }
    {
      MutexLock lock(mu_);
      // Set before finish(), so that code() is ready once wait() returns; the once_ test keeps a
      // later return from replacing it.
      if (!once_) code_ = param("code");
    }
    finish(std::move(idToken), std::nullopt);
    return resultPage(kSignedInTitle, kBackToApp);
  }
  std::string code = param("code");
  if (code.empty()) {
    finish("", Error("no authorisation code"));
    return resultPage(kNotSignedInTitle, "The provider did not return a code.");
  }
  // A reload of the result page after the finish shows the outcome again
  // without a second exchange: a code is good for one trade only.
  if (done_.fired()) {
    MutexLock lock(mu_);
    if (err_) return resultPage(kNotSignedInTitle, err_->message());
    return resultPage(kSignedInTitle, kBackToApp);
  }
  // `closing` is handed on as the stop signal, so that a closing server need not wait out the 20 s
  // limit.
  auto token = exchange(CallContext::within(kCodeExchangeLimit, &closing), code);
  if (!token) {
    finish("", token.error());
    return resultPage(kNotSignedInTitle, token.error().message());
  }
  finish(std::move(token.value()), std::nullopt);
  return resultPage(kSignedInTitle, kBackToApp);
}

}  // namespace qlm
