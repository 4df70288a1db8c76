// The core application object: the one object a front end holds. It opens
// the data directory, loads the device identity and the configuration,
// creates the engine, starts and stops everything, signals the front end
// when anything changed and builds the Snapshot it draws from.
//
// Created only by OpenApp; every operation may be called from any thread.
// Lock order: App::mu_, and the account session's mutex, before the
// engine's mutex; the two are never held together.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "core/account/http_client.h"
#include "core/account/sign_in_providers.h"
#include "core/app/data_lock.h"
#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/base/thread_group.h"
#include "core/sync/trash.h"

namespace qlm {

class AccountSession;
class SignInFlow;
class EngineAccountHost;

// The outcome of CheckFolder: a problem (the folder must not be used) or,
// when there is none, a note for the user to confirm; either may be empty.
struct FolderCheck {
  std::string problem;
  std::string note;
};

struct AppOptions {
  std::string ServiceURL;  // mesh service base URL; "" = the configuration's
  EngineOptions Core;      // DataDir, DeviceIdentity and OnUpdate are set by OpenApp
  // Opened for one `qlm` command, not to run: a core that starts meanwhile
  // waits a little for it instead of refusing to start.
  bool ForCommand = false;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the engine; its error is returned unchanged.
  Status start();
  // Stops everything. A second call does nothing.
  void stop();
  // Waits up to `timeout` for a change signal. On a signal it waits 50 ms
  // more and takes one further queued signal, so a burst costs one wake-up.
  bool waitChanged(Duration timeout);
  // A fresh picture of the whole state.
  qlm::Snapshot snapshot();

  const std::string& dataDir() const { return dataDir_; }
  const Identity& identity() const { return *id_; }
  // The mesh service address in use: the option, else the configuration's.
  const std::string& serviceAddress() const { return service_; }

  // Sends one change signal without waiting; dropped if one is queued.
  void notify();

  // ---- folders (app_folders.cpp); called on worker threads ----
  // Checks a directory before it is added or joined. Touches only the
  // disk; the size count stops after 2 seconds.
  FolderCheck checkFolder(const std::string& path);
  // Adds `path` as a new folder; the error's text is the problem to show.
  Status addFolder(const std::string& path);
  // Joins folder `id`, which another computer offers, at `path`.
  Status joinFolder(const std::string& id, const std::string& path);
  // Stops syncing folder `id` here; its files and recovered files stay.
  // Waits for the folder's own work to end. Never fails.
  void removeFolder(const std::string& id);
  // Pauses or resumes folder `id`, or every folder when `id` is "". Kept in
  // the configuration, so a paused folder stays paused after a restart.
  Status setPaused(const std::string& id, bool paused);

  // ---- recovered files (app_recovered.cpp); called on worker threads ----
  // Every copy in the trash, newest first.
  std::vector<RecoveredFile> recovered();
  // Puts a copy back into its folder under a free name; gives that path.
  Result<std::string> restoreRecovered(const std::string& trashPath);
  // Deletes a copy the listing shows; nothing else.
  Status deleteRecovered(const std::string& trashPath);

  // ---- account (app_account.cpp: AccountSession does the work); called
  // on worker threads ----
  // Asks the account service to e-mail a one-time code to `email`.
  Status accountEmailCode(const std::string& email);
  // Signs in with `email` and a code, a password, or a code and a new
  // password (either may be ""); on success this computer has joined the
  // mesh. Errors are sentences for the user; on any error the
  // configuration is unchanged.
  Status accountEmailSignIn(const std::string& email, const std::string& code, const std::string& password);
  // Whether the configuration holds an account of the account service.
  bool accountSignedIn();
  // Starts the mesh service session, and the token renewal for an account
  // of the account service, when the configuration holds an account not
  // marked removed. Start runs it after the engine; a one-shot front end
  // that does not start the engine may run it alone.
  void startAccount();

  // ---- browser sign-in (app_sign_in.cpp) ----
  // The providers this build can sign in with (those with a client ID).
  const std::vector<Provider>& providers() const { return providers_; }
  // Starts a browser sign-in with provider `id` and gives the address to
  // open in the browser. A sign-in still waiting ends as cancelled. Returns
  // at once: the flow runs in the core, the snapshot's SigningIn names it
  // until it ends, and a failure shows in SignInError.
  Result<std::string> beginSignIn(const std::string& id);
  // Ends the waiting browser sign-in, if any, as cancelled.
  void cancelSignIn();
  // Waits up to `limit` for the end of the sign-in that beginSignIn gave
  // `url` for: nothing when it signed in, else its error ("sign-in
  // cancelled" included). Only the last few sign-ins are remembered.
  Status waitSignIn(const std::string& url, Duration limit);

  // ---- the mesh service session (app_account.cpp); on worker threads ----
  // Takes device `id` off the account; this computer's own ID signs out.
  Status removeDevice(const std::string& id);
  // Renames this computer (1 to 64 bytes after trimming white space).
  Status renameDevice(const std::string& name);
  // Signs this computer out; folders and files stay. Always succeeds.
  Status signOut();
  // Deletes the whole account; every computer of it is signed out.
  Status deleteAccount();

 private:
  friend Result<std::unique_ptr<App>> openApp(const std::string& dataDir, AppOptions opt);
  friend struct AppTestAccess;  // tests reach the engine through it
  App() = default;
  Engine& engine() { return *eng_; }

  // First, so that it is released last, after everything else is saved.
  DataDirLock lock_;
  std::string dataDir_;
  AppOptions opt_;
  std::string service_;
  IdentityRef id_;
  std::unique_ptr<Engine> eng_;
  Wakeup changed_;

  Mutex mu_;
  std::string signErr_ GUARDED_BY(mu_);
  std::string signing_ GUARDED_BY(mu_);
  std::shared_ptr<SignInFlow> flow_ GUARDED_BY(mu_);
  // The outcomes of the last sign-ins, by their address ("" when signed in).
  std::deque<std::pair<std::string, std::string>> signResults_ GUARDED_BY(mu_);
  CondVar signDone_;
  std::vector<Provider> providers_;
  ThreadGroup signIns_;  // one waiting thread per browser sign-in

  // ---- the account (core/account/account_session.h) ----
  std::unique_ptr<EngineAccountHost> accountHost_;
  std::unique_ptr<AccountSession> account_;
};

// Opens the core on `dataDir`: locks the directory for this process (an
// error of kind kErrDataDirInUse when another core holds it), loads the
// identity (creating the directory and key on the first start) and the
// configuration, and creates the engine. The lock lasts as long as the App.
Result<std::unique_ptr<App>> openApp(const std::string& dataDir, AppOptions opt);

}  // namespace qlm
