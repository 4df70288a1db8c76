// The account service: sign-in by e-mail with a one-time code or a
// password, account tokens renewed with a challenge signed by the device
// key, signing one device out and deleting an account.
//
// Codes are 6 digits, expire after 10 minutes and are stored as digests;
// they travel only by e-mail. Every client (its address, an IPv6 client by
// its /64) has codeAttempts tries per code and address, so another client's
// wrong guesses never use up the tries of the one that asked for the code;
// all clients but that one together have codeAttemptsInAll. A wrong,
// unknown, used or expired code gets one and the same answer. Passwords
// arrive as the program's verifier and are stored only as a salted hash of
// it. Requests are limited per address and per client.
//
// Every operation may block on the store or the mailer: call from worker
// threads. Safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/base/crypto.h"
#include "core/base/result.h"
#include "service/clock.h"
#include "service/mailer.h"
#include "service/oidc.h"
#include "service/rate_limit.h"
#include "service/store.h"

namespace qlm::svc {

// What the account service tells the mesh service when devices leave.
class MeshEvents {
 public:
  virtual ~MeshEvents() = default;
  // `deviceId` is no longer on `accountId`: tell it and the others.
  virtual void deviceRemoved(const std::string& accountId, const std::string& deviceId) = 0;
  // The account is gone: sign every one of its devices out.
  virtual void accountDeleted(const std::string& accountId) = 0;
};

struct AccountLimits {
  std::chrono::milliseconds codeLifetime = std::chrono::minutes(10);
  // Attempts per code, right or wrong, of one client for one address; a
  // client's tries also lapse after codeLifetime when no code is pending.
  int codeAttempts = 5;
  // Attempts on one code of every client but the one that asked for it.
  // With 10^6 codes, 50 tries give a guesser odds of 1 in 20,000 per code,
  // and codesPerAddress (5 an hour) holds them to 1 in 4,000 an hour, each
  // code an e-mail its owner sees; ending a code this way takes ten
  // networks, and the client that asked for it keeps its own tries.
  int codeAttemptsInAll = 50;
  // Code e-mails per address, and per client, per hour.
  int codesPerAddress = 5;
  int codesPerClient = 30;
  // Failed password sign-ins per address per 15 minutes.
  int passwordFailuresPerAddress = 10;
  // Sign-in and token requests per client per 10 minutes.
  int signInsPerClient = 120;
  // Token challenges per device per 10 minutes.
  int challengesPerDevice = 60;
  std::chrono::milliseconds challengeLifetime = std::chrono::minutes(5);
};

struct EmailSignIn {
  std::string app;
  std::string pub;
  std::string email;
  std::string name;
  std::string platform;
  std::string verifier;     // password sign-in
  std::string code;         // code sign-in
  std::string newVerifier;  // with a code: sets the password
};

struct ProviderSignIn {
  std::string app;
  std::string pub;
  std::string idToken;
  std::string name;
  std::string platform;
  std::string appleCode;      // passed along by the Apple relay; not needed to sign in
  std::string appleRedirect;  // "browser" from the desktop program
};

struct SignInAnswer {
  std::string token;
  std::string accountId;
  std::string deviceId;
};

// Surrounding white space removed, then lower-cased.
std::string normaliseEmail(std::string_view email);
// Whether a normalised address is one the service mails to: one "@", a dot
// in the domain, no white space, control characters or angle brackets.
bool plausibleEmail(std::string_view email);

// `clientIp` below is the client's address as the front end has it; limits
// count it by clientKey (rate_limit.h).
class Accounts {
 public:
  Accounts(Store& store, Mailer& mailer, const WallClock& clock, MeshEvents& events, AccountLimits limits,
           std::string renewalLabel);

  // POST /v1/app/email/code
  Status emailCode(const std::string& email, const std::string& clientIp);
  // POST /v1/app/email/signin
  Result<SignInAnswer> emailSignIn(const EmailSignIn& req, const std::string& clientIp);
  // POST /v1/app/signin: the ID token's nonce must be the device nonce of
  // "pub". A provider's user is linked to an account once; on the first
  // sign-in, a verified address joins the account of that address.
  // `verifier` null means no provider is set up.
  Result<SignInAnswer> providerSignIn(const ProviderSignIn& req, IdTokenVerifier* verifier,
                                      const std::string& clientIp);
  // POST /v1/app/token/challenge: a fresh challenge for device value `dev`.
  Result<std::string> tokenChallenge(const std::string& dev, const std::string& clientIp);
  // POST /v1/app/token: a token for the device that signed `challenge`.
  Result<std::string> renewToken(const std::string& dev, const std::string& challenge, const std::string& sig,
                                 const std::string& clientIp);
  // DELETE /v1/app/device: signs out the device the token was issued to.
  Status signOutDevice(const std::string& bearer);
  // DELETE /v1/app/me: deletes the token's account with all its devices.
  Status deleteAccount(const std::string& bearer);

 private:
  Result<AccountRecord> checkCode(const std::string& email, const std::string& code, const std::string& client);
  Result<AccountRecord> checkPassword(const std::string& email, const std::string& verifier);
  Result<SignInAnswer> finishSignIn(const AccountRecord& acct, const Ed25519Pub& pub, const char* how);

  Store& store_;
  Mailer& mailer_;
  const WallClock& clock_;
  MeshEvents& events_;
  const AccountLimits limits_;
  const std::string renewalLabel_;
  std::unique_ptr<Limiter> codesPerAddress_;
  std::unique_ptr<Limiter> codesPerClient_;
  std::unique_ptr<Limiter> passwordFailures_;
  std::unique_ptr<Limiter> signInsPerClient_;
  std::unique_ptr<Limiter> challengesPerDevice_;
};

}  // namespace qlm::svc
