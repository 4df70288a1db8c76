/*
 * Signs this computer in and out of its account and keeps its mesh service session supplied with a
 * token. Both ways of signing in end in joinMesh, which joins with the fresh token, stores it,
 * saves the account, starts the session and then the token loop. The loop polls the account facts
 * and the session, and renews the token through a signed challenge when the stored one is too old.
 * Operations copy the session's shared pointer under mu_ and make their requests after releasing
 * it.
 */
#include "core/account/account_session.h"

#include "core/account/account_client.h"
#include "core/account/account_limits.h"
#include "core/account/email_auth.h"
#include "core/account/mesh_service.h"
#include "core/account/platform.h"
#include "core/account/service_url.h"
#include "core/account/sign_in_flow.h"
#include "core/base/codec.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/thread_group.h"
#include "core/proto/contract.h"
#include "core/proto/labels.h"

namespace qlm {

namespace limits = account_limits;

namespace {

constexpr size_t kDevPrefix = 22;

constexpr const char* kShortPassword = "Use a password of at least 8 characters.";
constexpr const char* kNoPassword = "Enter your password.";
constexpr const char* kOtherDevice = "the service registered a different device";
constexpr const char* kNotSignedIn = "Not signed in.";
constexpr const char* kNotConnected =
    "Not connected to the Quillmoor service. Check the internet connection and try again.";

// `json` (an object) with `"key":"value"` added at its end. For secrets:
// the value never passes through a JSON object that would keep a copy.
void appendSecret(std::string& json, const char* key, const std::string& value) {
  Json text(value);
  std::string quoted = dumpJson(text);
  wipeString(text.get_ref<std::string&>());
  // The closing brace is taken off and put back after the new field, so `json` must already hold
  // at least one field: {"app":"x"} becomes {"app":"x","token":"t"}, while {} would gain a stray
  // comma.
  json.pop_back();
  json += strf(",\"%s\":", key);
  json += quoted;
  json += "}";
  wipeString(quoted);
}

}  // namespace

AccountSession::AccountSession(AccountHost& host, std::string meshURL, std::unique_ptr<HttpClient> http,
                               std::function<void()> changed)
    : host_(host), meshURL_(std::move(meshURL)), http_(std::move(http)), changed_(std::move(changed)) {}

AccountSession::~AccountSession() {
  stop();
  joinSessions();
}

void AccountSession::changed() const {
  if (changed_) changed_();
}

std::string AccountSession::accountURL() const { return accountBase(meshBase(meshURL_)); }

// ---- lifecycle ----

void AccountSession::start() {
  AccountFacts a = host_.accountFacts();
  if (!a.present || a.removed) return;
  startService();
  if (a.halvex) startTokenLoop();
}

void AccountSession::stop() {
  // The session and the thread are moved out under mu_ and ended after it is released: the token
  // loop takes mu_ to read the session and to clear its flag, so joining it with the lock held
  // could wait for ever. A second call finds both empty.
  std::shared_ptr<Service> svc;
  std::thread token;
  {
    MutexLock lock(mu_);
    // Fired under mu_, because startService and startTokenLoop test the signal under the same
    // lock: either they finish first and their work is ended here, or they see the signal and
    // start nothing.
    stopping_.fire();
    svc = std::move(svc_);
    token = std::move(tokenThread_);
  }
  if (svc) svc->close();
  if (token.joinable()) token.join();
}

void AccountSession::joinSessions() { sessions_.closeAndJoin(); }

void AccountSession::startService() {
  {
    MutexLock lock(mu_);
    if (stopping_.fired()) return;
    if (svc_) svc_->close();
    svc_ = qlm::startService(host_, sessions_, meshURL_);
  }
  changed();
}

Result<std::shared_ptr<Service>> AccountSession::service() {
  MutexLock lock(mu_);
  if (!svc_) return Error(kNotSignedIn);
  return svc_;
}

std::pair<bool, std::string> AccountSession::serviceState() {
  std::shared_ptr<Service> svc;
  {
    MutexLock lock(mu_);
    svc = svc_;
  }
  if (!svc) return {false, ""};
  return svc->connected();
}

// ---- signing in ----

bool AccountSession::signedInAtAccountService() {
  AccountFacts a = host_.accountFacts();
  return a.present && a.halvex;
}

Status AccountSession::emailCode(const std::string& email) {
  auto ctx = CallContext::within(limits::kEmailCode, &stopping_);
  OrderedJson body = {{"email", normaliseEmail(email)}};
  auto a = accountCall(*http_, ctx, accountURL(), "POST", "/v1/app/email/code", dumpJson(body));
  if (!a) return a.error();
  return {};
}

Status AccountSession::emailSignIn(const std::string& email, const std::string& code, const std::string& password) {
  // The 60 seconds start here and cover the password hashing, the sign-in call and the join
  // together.
  auto ctx = CallContext::within(limits::kEmailSignIn, &stopping_);
  const std::string address = normaliseEmail(email);
  const std::string trimmedCode = trimSpace(code);
  OrderedJson fields = {{"app", "quillmoor"},
                        {"pub", host_.publicKeyText()},
                        {"email", address},
                        {"name", host_.deviceName()},
                        {"platform", platformName()}};
  if (!trimmedCode.empty()) fields["code"] = trimmedCode;
  if (trimmedCode.empty() && password.empty()) return Error(kNoPassword);
  // Only a new password, one that comes with a code, is measured; an existing shorter one still
  // reaches the service. Eight two-byte letters pass, since characters are counted and not bytes.
  if (!trimmedCode.empty() && !password.empty() && charCount(password) < kMinPasswordChars) {
    return Error(kShortPassword);
  }
  std::string body = dumpJson(fields);
  if (!password.empty()) {
    // Without a code the verifier signs in; with one it sets a new password.
    auto verifier = passwordVerifier(address, password);
    if (!verifier) return verifier.error();
    appendSecret(body, trimmedCode.empty() ? "verifier" : "new_verifier", verifier.value());
    wipeString(verifier.value());
  }
  auto a = accountCall(*http_, ctx, accountURL(), "POST", "/v1/app/email/signin", body);
  // Wiped before the result is looked at, so the failing path leaves no verifier in `body` either.
  wipeString(body);
  if (!a) return a.error();
  return joinMesh(ctx, std::move(a->Token), "email", address);
}

Result<std::unique_ptr<SignInFlow>> AccountSession::startSignIn(const Provider& p) {
  return SignInFlow::start(p, host_.deviceNonce(), accountURL() + "/v1/app/apple/return", *http_);
}

Status AccountSession::providerSignIn(const CallContext& outer, const std::string& provider, const std::string& idToken,
                                      const std::string& appleCode, bool appleRedirect) {
  // Keeps the caller's deadline but puts this session's stop signal in place of the caller's, so
  // that stop() cancels the sign-in.
  CallContext ctx{outer.deadline, &stopping_};
  OrderedJson fields = {
      {"app", "quillmoor"}, {"pub", host_.publicKeyText()}, {"name", host_.deviceName()}, {"platform", platformName()}};
  std::string body = dumpJson(fields);
  appendSecret(body, "id_token", idToken);
  if (!appleCode.empty()) {
    appendSecret(body, "apple_code", appleCode);
    if (appleRedirect) appendSecret(body, "apple_redirect", "browser");
  }
  auto a = accountCall(*http_, ctx, accountURL(), "POST", "/v1/app/signin", body);
  wipeString(body);
  if (!a) return a.error();
  return joinMesh(ctx, std::move(a->Token), provider, tokenDisplay(idToken));
}

Status AccountSession::joinMesh(const CallContext& ctx, std::string token, const std::string& provider,
                                const std::string& display) {
  OrderedJson fields = {{"pub", host_.publicKeyText()}, {"name", host_.deviceName()}, {"platform", platformName()}};
  std::string body = dumpJson(fields);
  appendSecret(body, "token", token);
  auto r = joinCall(*http_, ctx, meshBase(meshURL_), body);
  wipeString(body);
  if (!r) return r.error();
  // Stored before the token loop starts, so that its first hand-over can use this token instead of
  // going through a challenge.
  setToken(std::move(token));
  QLM_TRY(completeSignIn(r.value(), provider, display));
  // The second save: the account now counts as signed in to the account
  // service. If it fails the account stays without the mark, as on disk.
  QLM_TRY(host_.markSignedInAtAccountService());
  startTokenLoop();
  changed();
  return {};
}

Status AccountSession::completeSignIn(const RegisterResult& r, const std::string& provider,
                                      const std::string& display) {
  if (r.DeviceID != host_.deviceId()) return Error(kOtherDevice);
  // The first save: the account, with the removed mark cleared. A failed
  // save leaves the record as it was.
  QLM_TRY(host_.saveAccount(r.AccountID, provider, display));
  // No host lock is held here: starting the session takes mu_.
  host_.setDevices(r.Devices);
  startService();
  logf("signed in: account %s, device %s", r.AccountID.c_str(), r.DeviceID.c_str());
  changed();
  return {};
}

// ---- the account token ----

void AccountSession::setToken(std::string token) {
  MutexLock lock(mu_);
  wipeString(token_);
  token_ = std::move(token);
  tokenAt_ = token_.empty() ? Clock::time_point{} : Clock::now();
}

// Gives the stored token while it is under 10 minutes old: at 9:59 it is reused, at 10:00 renewed.
// Renewal asks for a challenge, has the host sign it and trades the signature for a token. mu_ is
// free meanwhile, so two threads may renew at once, and the later one to finish leaves its token
// stored.
Result<std::string> AccountSession::token(const CallContext& ctx) {
  {
    MutexLock lock(mu_);
    if (!token_.empty() && Clock::now() - tokenAt_ < limits::kTokenReuse) return token_;
  }
  const std::string dev = host_.deviceNonce().substr(0, kDevPrefix);
  const std::string base = accountURL();
  auto c = accountCall(*http_, ctx, base, "POST", "/v1/app/token/challenge", dumpJson(OrderedJson{{"dev", dev}}));
  if (!c) return c.error();
  // The label is signed in front of the challenge but not sent, so the service has to put the same
  // label there to check the signature.
  std::string signedText = std::string(kRenewalLabel) + c->Challenge;
  OrderedJson req = {
      {"dev", dev}, {"challenge", c->Challenge}, {"sig", base64UrlEncode(host_.sign(asBytes(signedText)))}};
  auto t = accountCall(*http_, ctx, base, "POST", "/v1/app/token", dumpJson(req));
  if (!t) return t.error();
  setToken(t->Token);
  return std::move(t->Token);
}

void AccountSession::startTokenLoop() {
  // Moving a new thread onto a std::thread that is still joinable ends the program, so the old
  // handle is taken out first and joined after mu_ is released.
  std::thread finished;
  {
    MutexLock lock(mu_);
    if (tokenLoop_ || stopping_.fired()) return;
    tokenLoop_ = true;
    // A loop that ended earlier has cleared its flag and is returning.
    finished = std::move(tokenThread_);
    // Without a thread (logged once) the next call tries again.
    if (!startThread(tokenThread_, [this] { tokenLoop(); })) tokenLoop_ = false;
  }
  if (finished.joinable()) finished.join();
}

Status AccountSession::handOverToken(Service& svc) {
  auto ctx = CallContext::within(limits::kHandOver, &stopping_);
  auto t = token(ctx);
  if (!t) return t.error();
  SvcMsg m;
  m.T = "token";
  m.Token = std::move(t.value());
  auto reply = svc.request(ctx.deadline, std::move(m));
  if (!reply) return reply.error();
  return {};
}

void AccountSession::tokenLoop() {
  // These three record the last successful hand-over. Holding the shared pointer keeps the old
  // session's memory in use, so a new session cannot get the same address and pass for the one
  // already served.
  std::shared_ptr<Service> served;
  int64_t servedGen = 0;
  Clock::time_point handedAt{};
  for (;;) {
    AccountFacts a = host_.accountFacts();
    if (!a.present || !a.halvex || a.removed) break;
    std::shared_ptr<Service> svc;
    {
      MutexLock lock(mu_);
      svc = svc_;
    }
    if (svc && svc->connected().first) {
      // Read before the hand-over: if the generation changes while the token is on its way, the
      // recorded one is stale and the next pass sends the token again.
      int64_t gen = svc->generation();
      // A hand-over is due for another session, another generation, or after 10 minutes. With
      // passes about 15 seconds apart, a token handed over at 0:00 goes again on the first pass at
      // or after 10:00.
      bool due = svc != served || gen != servedGen || Clock::now() - handedAt >= limits::kHandOverDue;
      if (due) {
        Status st = handOverToken(*svc);
        if (st) {
          served = svc;
          servedGen = gen;
          handedAt = Clock::now();
        } else if (st.error().is(kErrService) && st.error().message() == kSignedOut) {
          logf("account: this computer was signed out on the Halvex account");
          host_.markRemoved();
          changed();
          break;
        } else if (!stopping_.fired()) {
          // Not logged while stopping, when a cancelled call is expected. The record stays as it
          // was, so the next pass tries again.
          logf("account token: %s", st.error().message().c_str());
        }
      }
    }
    if (stopping_.wait(limits::kTokenLoopEvery)) break;
  }
  // The lock lasts to the end of the function: once the flag is clear, startTokenLoop may join
  // this thread, so nothing that waits may follow.
  MutexLock lock(mu_);
  tokenLoop_ = false;
}

// ---- the user operations ----

Status AccountSession::removeDevice(const std::string& id) {
  if (id == host_.deviceId()) return signOut();
  auto svc = service();
  if (!svc) return svc.error();
  SvcMsg m;
  m.T = "remove";
  m.ID = id;
  auto reply = svc.value()->request(deadlineIn(limits::kRemoveDevice), std::move(m));
  if (!reply) return reply.error();
  // The device list without it comes back as a "devices" message.
  return {};
}

Status AccountSession::renameDevice(const std::string& name) {
  std::string n = trimSpace(name);
  // Control characters and broken UTF-8 would be stored, announced to
  // every peer and refused by the service: refused here with the same text.
  if (!validDeviceName(n)) return Error(kBadDeviceName);
  // The local name is saved first and decides the outcome: a session that is absent or refuses is
  // at most logged, and the rename still succeeds.
  QLM_TRY(host_.saveDeviceName(n));
  std::shared_ptr<Service> svc;
  {
    MutexLock lock(mu_);
    svc = svc_;
  }
  if (svc) {
    SvcMsg m;
    m.T = "rename";
    m.Name = n;
    if (auto r = svc->request(deadlineIn(limits::kRename), std::move(m)); !r) {
      logf("rename at the service: %s", r.error().message().c_str());
    }
  }
  host_.announce();
  changed();
  return {};
}

void AccountSession::clearAccount() {
  if (Status saved = host_.forgetAccount(); !saved) logf("config: %s", saved.error().message().c_str());
  host_.setHub(nullptr);
  host_.setDevices({});
}

void AccountSession::signOutAtAccountService() {
  // Getting the token and the DELETE share 10 seconds. Either failure is logged and no more, so
  // sign-out goes on while offline.
  auto ctx = CallContext::within(limits::kSignOut, &stopping_);
  auto t = token(ctx);
  if (t) {
    auto a = accountCall(*http_, ctx, accountURL(), "DELETE", "/v1/app/device", std::nullopt, t.value());
    if (!a) logf("sign-out at the account service: %s", a.error().message().c_str());
  } else {
    logf("sign-out at the account service: %s", t.error().message().c_str());
  }
  setToken("");
}

Status AccountSession::deleteAtAccountService() {
  auto ctx = CallContext::within(limits::kDeleteAccount, &stopping_);
  auto t = token(ctx);
  // Unlike at sign-out, a failure goes back to the caller, and deleteAccount stops there with the
  // local account intact.
  if (!t) return t.error();
  auto a = accountCall(*http_, ctx, accountURL(), "DELETE", "/v1/app/me", std::nullopt, t.value());
  if (!a) return a.error();
  return {};
}

// Runs the account service part, the mesh removal and the wait for the session in turn, so it can
// block for about 10 + 8 + 5 = 23 seconds.
Status AccountSession::signOut() {
  if (signedInAtAccountService()) signOutAtAccountService();
  std::shared_ptr<Service> svc;
  {
    MutexLock lock(mu_);
    svc = std::move(svc_);
  }
  if (svc) {
    SvcMsg m;
    m.T = "remove";
    m.ID = host_.deviceId();
    if (auto r = svc->request(deadlineIn(limits::kSignOutRemove), std::move(m)); !r) {
      debugf("sign-out at the mesh service: %s", r.error().message().c_str());
    }
    // The session must be over before the account is forgotten: a removal
    // notice it handled later would mark the signed-out computer removed.
    svc->close();
    svc->waitDone(limits::kSessionEndWait);
  }
  clearAccount();
  logf("signed out");
  changed();
  return {};
}

Status AccountSession::deleteAccount() {
  auto got = service();
  if (!got) return got.error();
  std::shared_ptr<Service> svc = got.value();
  // Checked before the account service is asked, so that the deletion does not begin there while
  // the mesh service is known to be out of reach.
  if (!svc->connected().first) return Error(kNotConnected);
  bool deletedAtAccountService = false;
  if (signedInAtAccountService()) {
    QLM_TRY(deleteAtAccountService());
    deletedAtAccountService = true;
  }
  SvcMsg m;
  m.T = "delete_account";
  if (auto r = svc->request(deadlineIn(limits::kDeleteAccountRequest), std::move(m)); !r) {
    // Once the account service has deleted the account, the mesh service
    // ends every session of it, so its own answer may never come: the
    // account is gone all the same.
    if (!deletedAtAccountService) return r.error();
    debugf("delete at the mesh service: %s", r.error().message().c_str());
  }
  {
    MutexLock lock(mu_);
    // Cleared only if it is still the session used above; one that was started meanwhile stays.
    if (svc_ == svc) svc_.reset();
  }
  svc->close();
  svc->waitDone(limits::kSessionEndWait);
  host_.markRemoved();
  clearAccount();
  setToken("");
  logf("account deleted");
  changed();
  return {};
}

}  // namespace qlm
