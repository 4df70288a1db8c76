// The account client of the App: e-mail codes and sign-in, joining the
// mesh, account tokens and the token thread, and the account service's
// side of signing out and of deleting the account.
//
// Locks: App::mu_ guards the token fields and the token thread; the engine
// lock guards the configuration. Neither is held during a network call.
// The token thread takes the engine lock, releases it, and only then the
// App lock. Secrets (passwords, verifiers, tokens, codes, signatures) are
// never logged, and the buffers that held passwords and verifiers are
// wiped.
#include "core/account/account_client.h"
#include "core/account/email_auth.h"
#include "core/account/mesh_service.h"
#include "core/account/platform.h"
#include "core/account/service_url.h"
#include "core/app/app.h"
#include "core/base/codec.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/thread_group.h"
#include "core/proto/contract.h"
#include "core/proto/labels.h"

namespace qlm {
namespace {

constexpr Duration kEmailCodeLimit = std::chrono::seconds(30);
constexpr Duration kEmailSignInLimit = std::chrono::seconds(60);
constexpr Duration kTokenReuse = std::chrono::minutes(10);
constexpr Duration kTokenLoopEvery = std::chrono::seconds(15);
constexpr Duration kHandOverLimit = std::chrono::seconds(30);
constexpr Duration kHandOverDue = std::chrono::minutes(10);
constexpr Duration kSignOutLimit = std::chrono::seconds(10);
constexpr Duration kDeleteLimit = std::chrono::seconds(30);
constexpr size_t kDevPrefix = 22;

constexpr const char* kShortPassword = "Use a password of at least 8 characters.";
constexpr const char* kNoPassword = "Enter your password.";
constexpr const char* kOtherDevice = "the service registered a different device";

// `json` (an object) with `"key":"value"` added at its end. For secrets:
// the value never passes through a JSON object that would keep a copy.
void appendSecret(std::string& json, const char* key, const std::string& value) {
  Json text(value);
  std::string quoted = dumpJson(text);
  wipeString(text.get_ref<std::string&>());
  json.pop_back();
  json += strf(",\"%s\":", key);
  json += quoted;
  json += "}";
  wipeString(quoted);
}

}  // namespace

std::string App::accountURL() const { return accountBase(meshBase(service_)); }

std::string App::platform() const { return platformName(); }

std::string App::configuredName() {
  return eng_->withConfig([](const Config& c) { return c.Name; });
}

bool App::AccountSignedIn() {
  return eng_->withConfig([](const Config& c) { return c.account.has_value() && c.account->Halvex; });
}

Status App::AccountEmailCode(const std::string& email) {
  auto ctx = CallContext::within(kEmailCodeLimit, &stopping_);
  OrderedJson body = {{"email", NormaliseEmail(email)}};
  auto a = accountCall(*http_, ctx, accountURL(), "POST", "/v1/app/email/code", dumpJson(body));
  if (!a) return a.error();
  return {};
}

Status App::AccountEmailSignIn(const std::string& email, const std::string& code, const std::string& password) {
  auto ctx = CallContext::within(kEmailSignInLimit, &stopping_);
  const std::string address = NormaliseEmail(email);
  const std::string trimmedCode = trimSpace(code);
  OrderedJson fields = {{"app", "quillmoor"},
                        {"pub", PubText(id_->pub())},
                        {"email", address},
                        {"name", configuredName()},
                        {"platform", platform()}};
  if (!trimmedCode.empty()) fields["code"] = trimmedCode;
  if (trimmedCode.empty() && password.empty()) return Error(kNoPassword);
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
  wipeString(body);
  if (!a) return a.error();
  return joinMesh(ctx, std::move(a->Token), "email", address);
}

Status App::joinMesh(const CallContext& ctx, std::string token, const std::string& provider,
                     const std::string& display) {
  OrderedJson fields = {{"pub", PubText(id_->pub())}, {"name", configuredName()}, {"platform", platform()}};
  std::string body = dumpJson(fields);
  appendSecret(body, "token", token);
  auto r = joinCall(*http_, ctx, meshBase(service_), body);
  wipeString(body);
  if (!r) return r.error();
  setAccountToken(std::move(token));
  QLM_TRY(completeSignIn(r.value(), provider, display));
  // The second save: the account now counts as signed in to the account
  // service. If it fails the account stays without the mark, as on disk.
  Status marked = eng_->withConfig([](Config& c) -> Status {
    if (!c.account) return Error("the account was removed during the sign-in");
    c.account->Halvex = true;
    Status st = c.save();
    if (!st) c.account->Halvex = false;
    return st;
  });
  if (!marked) return marked.error();
  startTokenLoop();
  notify();
  return {};
}

Status App::completeSignIn(const RegisterResult& r, const std::string& provider, const std::string& display) {
  if (r.Device != id_->id()) return Error(kOtherDevice);
  // The first save: the account, with the removed mark cleared. A failed
  // save leaves the record as it was.
  Status saved = eng_->withConfig([&](Config& c) -> Status {
    std::optional<Account> before = c.account;
    bool removedBefore = c.Removed;
    c.account = Account{r.Account, provider, display, false};
    c.Removed = false;
    Status st = c.save();
    if (!st) {
      c.account = std::move(before);
      c.Removed = removedBefore;
    }
    return st;
  });
  if (!saved) return saved.error();
  // No engine lock is held here: starting the session takes the App lock.
  eng_->SetDevices(r.Devices);
  startService();
  logf("signed in: account %s, device %s", r.Account.c_str(), r.Device.c_str());
  notify();
  return {};
}

void App::setAccountToken(std::string token) {
  MutexLock lock(mu_);
  wipeString(acctToken_);
  acctToken_ = std::move(token);
  acctAt_ = acctToken_.empty() ? Clock::time_point{} : Clock::now();
}

Result<std::string> App::accountToken(const CallContext& ctx) {
  {
    MutexLock lock(mu_);
    if (!acctToken_.empty() && Clock::now() - acctAt_ < kTokenReuse) return acctToken_;
  }
  const std::string dev = DeviceNonce(id_->pub()).substr(0, kDevPrefix);
  const std::string base = accountURL();
  auto c = accountCall(*http_, ctx, base, "POST", "/v1/app/token/challenge", dumpJson(OrderedJson{{"dev", dev}}));
  if (!c) return c.error();
  std::string signedText = std::string(kRenewalLabel) + c->Challenge;
  OrderedJson req = {{"dev", dev},
                     {"challenge", c->Challenge},
                     {"sig", base64UrlEncode(id_->sign(asBytes(signedText)))}};
  auto t = accountCall(*http_, ctx, base, "POST", "/v1/app/token", dumpJson(req));
  if (!t) return t.error();
  setAccountToken(t->Token);
  return std::move(t->Token);
}

void App::startTokenLoop() {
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

Status App::handOverToken(Service& svc) {
  auto ctx = CallContext::within(kHandOverLimit, &stopping_);
  auto token = accountToken(ctx);
  if (!token) return token.error();
  SvcMsg m;
  m.T = "token";
  m.Token = std::move(token.value());
  auto reply = svc.Request(ctx.deadline, std::move(m));
  if (!reply) return reply.error();
  return {};
}

void App::tokenLoop() {
  std::shared_ptr<Service> served;
  int64_t servedGen = 0;
  Clock::time_point handedAt{};
  for (;;) {
    bool active = eng_->withConfig(
        [](const Config& c) { return c.account.has_value() && c.account->Halvex && !c.Removed; });
    if (!active) break;
    std::shared_ptr<Service> svc;
    {
      MutexLock lock(mu_);
      svc = svc_;
    }
    if (svc && svc->Connected().first) {
      int64_t gen = svc->generation();
      bool due = svc != served || gen != servedGen || Clock::now() - handedAt >= kHandOverDue;
      if (due) {
        Status st = handOverToken(*svc);
        if (st) {
          served = svc;
          servedGen = gen;
          handedAt = Clock::now();
        } else if (st.error().is(kErrService) && st.error().message() == kSignedOut) {
          logf("account: this computer was signed out on the Halvex account");
          eng_->markRemoved();
          notify();
          break;
        } else if (!stopping_.fired()) {
          logf("account token: %s", st.error().message().c_str());
        }
      }
    }
    if (stopping_.wait(kTokenLoopEvery)) break;
  }
  MutexLock lock(mu_);
  tokenLoop_ = false;
}

void App::accountSignOut() {
  auto ctx = CallContext::within(kSignOutLimit, &stopping_);
  auto token = accountToken(ctx);
  if (token) {
    auto a = accountCall(*http_, ctx, accountURL(), "DELETE", "/v1/app/device", std::nullopt, token.value());
    if (!a) logf("sign-out at the account service: %s", a.error().message().c_str());
  } else {
    logf("sign-out at the account service: %s", token.error().message().c_str());
  }
  setAccountToken("");
}

Status App::accountDelete() {
  auto ctx = CallContext::within(kDeleteLimit, &stopping_);
  auto token = accountToken(ctx);
  if (!token) return token.error();
  auto a = accountCall(*http_, ctx, accountURL(), "DELETE", "/v1/app/me", std::nullopt, token.value());
  if (!a) return a.error();
  return {};
}

}  // namespace qlm
