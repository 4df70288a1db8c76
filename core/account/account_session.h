// AccountSession: this computer's account, from sign-in to sign-out. It
// signs in with the account service (e-mail code, password, or a code and a
// new password), joins the mesh, keeps a fresh account token and hands it
// to the mesh service (the token thread), starts, replaces and stops the
// mesh service session (Service) and owns its threads, and runs the user
// operations that go through the account: removing a device, renaming this
// one, signing out and deleting the account.
//
// It reaches the rest of the program only through AccountHost, and tells the
// front end of a change through `changed`. Every operation may be called
// from any thread (the front ends call them on workers); none of them from
// a session thread.
//
// Threads: the token thread and the session threads, owned here. stop()
// cancels every call under way, closes every session and joins the token
// thread; joinSessions() then joins the session threads (the App stops the
// engine between the two). The destructor does both.
//
// Locks: mu_ guards the session, the token and the token thread. It is
// taken before the host's (engine's) lock and never held during a network
// call. The token thread takes the host's lock, releases it, and only then
// mu_. Secrets (passwords, verifiers, tokens, codes, signatures) are never
// logged, and the buffers that held passwords and verifiers are wiped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/account/http_client.h"
#include "core/account/mesh_host.h"
#include "core/account/service_threads.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"

namespace qlm {

class Service;
class SignInFlow;
struct Provider;
struct RegisterResult;

class AccountSession {
 public:
  // `host` must outlive the session. `meshURL` is the mesh service address
  // ("" for the default); the account service's follows from it.
  AccountSession(AccountHost& host, std::string meshURL, std::unique_ptr<HttpClient> http,
                 std::function<void()> changed);
  ~AccountSession();
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  // The account service address in use (QLM_ACCOUNT is read at each call).
  std::string accountURL() const;

  // Asks the account service to e-mail a one-time code to `email`.
  Status emailCode(const std::string& email);
  // Signs in with `email` and a code, a password, or a code and a new
  // password (either may be ""); on success this computer has joined the
  // mesh. Errors are sentences for the user; on any error the
  // configuration is unchanged.
  Status emailSignIn(const std::string& email, const std::string& code, const std::string& password);
  // Whether the configuration holds an account of the account service.
  bool signedInAtAccountService();
  // Makes a browser sign-in flow with `p`: this computer's device nonce, the
  // account service's return address for a relayed provider, and this
  // session's HTTP client for the code exchange.
  Result<std::unique_ptr<SignInFlow>> startSignIn(const Provider& p);
  // Completes a provider sign-in with the ID token of a browser flow (and
  // the code a relayed provider passed along); on success this computer has
  // joined the mesh. `ctx`'s deadline bounds it; stop() cancels it.
  Status providerSignIn(const CallContext& ctx, const std::string& provider, const std::string& idToken,
                        const std::string& appleCode, bool appleRedirect);
  // Starts the mesh service session, and the token thread for an account of
  // the account service, when the configuration holds an account not
  // marked removed.
  void start() EXCLUDES(mu_);

  // Takes device `id` off the account; this computer's own ID signs out.
  Status removeDevice(const std::string& id) EXCLUDES(mu_);
  // Renames this computer (1 to 64 bytes after trimming white space).
  Status renameDevice(const std::string& name) EXCLUDES(mu_);
  // Signs this computer out; folders and files stay. Always succeeds.
  Status signOut() EXCLUDES(mu_);
  // Deletes the whole account; every computer of it is signed out.
  Status deleteAccount() EXCLUDES(mu_);

  // Whether a mesh service session is authenticated now, and the error with
  // which the last one ended; {false, ""} without a session.
  std::pair<bool, std::string> serviceState() EXCLUDES(mu_);

  // Cancels the calls under way, refuses new sessions and the token thread,
  // closes every session and joins the token thread. A second call does
  // nothing more.
  void stop() EXCLUDES(mu_);
  // Joins the session threads (after stop).
  void joinSessions();

 private:
  void changed() const;
  Status joinMesh(const CallContext& ctx, std::string token, const std::string& provider, const std::string& display)
      EXCLUDES(mu_);
  Status completeSignIn(const RegisterResult& r, const std::string& provider, const std::string& display) EXCLUDES(mu_);
  void setToken(std::string token) EXCLUDES(mu_);
  Result<std::string> token(const CallContext& ctx) EXCLUDES(mu_);
  void startTokenLoop() EXCLUDES(mu_);
  void tokenLoop() EXCLUDES(mu_);
  Status handOverToken(Service& svc) EXCLUDES(mu_);
  void signOutAtAccountService() EXCLUDES(mu_);
  Status deleteAtAccountService() EXCLUDES(mu_);
  void startService() EXCLUDES(mu_);
  Result<std::shared_ptr<Service>> service() EXCLUDES(mu_);
  // Forgets the account: no account and no removed mark in the saved
  // configuration, no hub, an empty device list.
  void clearAccount();

  AccountHost& host_;
  const std::string meshURL_;
  const std::unique_ptr<HttpClient> http_;
  const std::function<void()> changed_;
  StopSignal stopping_;  // fired by stop: ends the token loop, cancels calls
  ServiceThreads sessions_;

  Mutex mu_;
  std::shared_ptr<Service> svc_ GUARDED_BY(mu_);
  std::string token_ GUARDED_BY(mu_);
  Clock::time_point tokenAt_ GUARDED_BY(mu_);
  bool tokenLoop_ GUARDED_BY(mu_) = false;
  std::thread tokenThread_ GUARDED_BY(mu_);
};

}  // namespace qlm
