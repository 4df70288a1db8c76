// SignInFlow: one browser sign-in with an OpenID Connect provider, the
// program's side. It listens on the loopback interface, builds the
// provider's authorization URL (authorization code with PKCE S256, or the
// relayed form post of a provider that answers through the account
// service), serves the browser's return, trades the code for an ID token at
// the provider's token endpoint, and answers the browser with a small result
// page. The ID token then goes to the account service (AccountSession).
//
// The flow finishes once: by the browser's return, an error from the
// provider, the token exchange, a cancellation or its caller's time limit;
// later finishes change nothing. 500 ms after the finish its server closes,
// so the result page still reaches the browser. A request with a wrong
// state never ends it (a stale tab or a foreign page cannot abort or
// complete it); state is compared in constant time; request URLs, codes and
// tokens are never logged.
//
// Threads: the server's (LoopbackServer) and the close timer's, all joined
// by the destructor, which must not run on one of them. finish() and wait()
// are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/account/http_client.h"
#include "core/account/loopback_server.h"
#include "core/account/sign_in_providers.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"

namespace qlm {

inline constexpr const char* kSignInCancelled = "sign-in cancelled";
inline constexpr Duration kSignInLimit = std::chrono::minutes(10);
inline constexpr Duration kCodeExchangeLimit = 20s;
inline constexpr Duration kFlowCloseDelay = 500ms;

// `n` random bytes in base64url without padding.
std::string randToken(size_t n);
// The PKCE S256 challenge of `verifier`: SHA-256 of its text, base64url.
std::string codeChallenge(const std::string& verifier);
// The authorization URL: for a relayed provider the form-post parameters,
// otherwise the PKCE ones, each in ascending key order.
std::string authorizationURL(const Provider& p, const std::string& nonce, const std::string& redirect,
                             const std::string& state, const std::string& verifier);
// The token endpoint's answer: the ID token, or the error to show.
Result<std::string> tokenFromAnswer(const HttpAnswer& a);
// The text to show for the account: the ID token's "email" claim, else its
// "preferred_username"; "" for a token that does not decode. The signature
// is not checked here: the account service checks the token.
std::string tokenDisplay(const std::string& idToken);
// The result page: status 200, a small HTML5 document, light and dark.
LoopbackReply resultPage(const std::string& title, const std::string& message);
// Whether `a` equals `b`, in time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

struct FlowResult {
  std::string token;  // the ID token when no error
  std::optional<Error> err;
};

class SignInFlow {
 public:
  // StartSignIn: the state and verifier, the listeners (127.0.0.1, and
  // [::1] on the same port for a "localhost" provider), the server and the
  // URL. `nonce` is the device nonce; `relayRedirect` the account service's
  // return address for a relayed provider; `http` (which must outlive the
  // flow) carries the code exchange.
  static Result<std::unique_ptr<SignInFlow>> start(const Provider& p, const std::string& nonce,
                                                   const std::string& relayRedirect, HttpClient& http);
  ~SignInFlow();
  SignInFlow(const SignInFlow&) = delete;
  SignInFlow& operator=(const SignInFlow&) = delete;

  const Provider& provider() const { return provider_; }
  const std::string& url() const { return url_; }
  const std::string& redirect() const { return redirect_; }
  int port() const { return server_->port(); }
  bool listensV6() const { return server_->listensV6(); }
  // The code a relayed provider passed along with the ID token.
  std::string code() const EXCLUDES(mu_);

  // Waits for the result. When `ctx` ends first, finishes the flow with
  // "context deadline exceeded" (its deadline) or "sign-in cancelled" (its
  // stop signal) and gives that.
  FlowResult wait(const CallContext& ctx) EXCLUDES(mu_);
  // Sets the result; only the first call counts. Closes the server 500 ms
  // later.
  void finish(std::string token, std::optional<Error> err) EXCLUDES(mu_);
  bool finished() const { return done_.fired(); }

  // Serves one request of the browser (public for tests).
  LoopbackReply handle(const LoopbackRequest& req, StopSignal& closing) EXCLUDES(mu_);

 private:
  SignInFlow(Provider p, HttpClient& http) : provider_(std::move(p)), http_(http) {}
  Result<std::string> exchange(const CallContext& ctx, const std::string& code);

  const Provider provider_;
  HttpClient& http_;
  std::string url_;
  std::string state_;
  std::string verifier_;
  std::string redirect_;
  std::unique_ptr<LoopbackServer> server_;
  StopSignal done_;
  Timer closer_;

  mutable Mutex mu_;
  bool once_ GUARDED_BY(mu_) = false;
  std::string code_ GUARDED_BY(mu_);
  std::string token_ GUARDED_BY(mu_);
  std::optional<Error> err_ GUARDED_BY(mu_);
};

}  // namespace qlm
