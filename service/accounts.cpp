/*
 * Turns a proof of identity (a mailed code, a password verifier, a provider's ID token or a signed
 * challenge) into an account token bound to a device key, and ends such sign-ins again. The public
 * methods check the form of the input first, then the rate limits, and only then the store. The
 * first three proofs lead to an account record, and finishSignIn makes the token from it. Renewal
 * takes two calls: tokenChallenge stores a challenge, and renewToken consumes it. No state is held
 * here beyond the limiters; codes, challenges, accounts and devices live in the store, which
 * settles races between requests.
 */
#include "service/accounts.h"

#include <algorithm>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/proto/contract.h"
#include "core/proto/device_id.h"
#include "service/api_error.h"
#include "service/password_hash.h"
#include "service/tokens.h"

namespace qlm::svc {
namespace {

constexpr const char* kBadRequest = "The request could not be read.";
constexpr const char* kBadEmail = "Enter a valid e-mail address.";
constexpr const char* kTooManyRequests = "Too many requests. Try again in a few minutes.";
constexpr const char* kTooManyAttempts = "Too many attempts. Try again in a few minutes.";
// Also the answer for an expired or unknown code, so the wording must not hint at which case it
// was.
constexpr const char* kWrongCode = "That code is not right. Check the e-mail and try again.";
constexpr const char* kTooManyWrongCodes = "Too many wrong codes. Ask for a new one.";
constexpr const char* kWrongPassword = "Wrong e-mail address or password.";
constexpr const char* kMailFailed = "The code could not be sent. Try again later.";
constexpr const char* kChallengeExpired = "The sign-in check has expired. Try again.";
constexpr const char* kNoProviders =
    "Sign-in with this provider is not available on this service. Use your e-mail address.";
constexpr const char* kBadSignature = "This computer's key was not accepted.";

constexpr size_t kMaxEmailBytes = 254;

// A uniformly drawn 6-digit code.
std::string newCode() {
  // 4294 full ranges of a million fit below the cut-off. The draw 4293999999 gives "999999" and
  // the draw 42 gives "000042"; about one draw in 4,440 is thrown away and made again.
  for (;;) {
    Bytes b = randomBytes(4);
    uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    // Reject the top partial range so that every code is equally likely.
    if (v >= 4294000000u) continue;
    return strf("%06u", v % 1000000u);
  }
}

// The address is part of the digest, so a code matches only for the address it was mailed to. Both
// sides must pass the normalised address, or a right code would not match.
std::string codeDigest(const std::string& email, const std::string& code) {
  return hexEncode(sha256("code|" + email + "|" + code));
}

// checkCode calls this after the try has been counted, so a malformed code costs a try like any
// wrong one.
bool sixDigits(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A verifier is 32 bytes in base64url without padding: 43 characters.
bool wellFormedVerifier(const std::string& v) {
  // The length is tested first, so oversized input is never decoded.
  if (v.size() != 43) return false;
  auto b = base64UrlDecode(v);
  return b && b.value().size() == 32;
}

// The 22-character device value: base64url characters only.
bool wellFormedDev(const std::string& dev) {
  if (dev.size() != 22) return false;
  for (char c : dev) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// 24 hex characters. checkCode and providerSignIn compare this ID with the one the store returns
// to learn whether an account is new, so it must be fresh for each candidate.
std::string newAccountID() { return hexEncode(randomBytes(12)); }

}  // namespace

// Limits, code digests and account lookups are keyed by this form. An address that skips it would
// be counted and looked up as a different one.
std::string normaliseEmail(std::string_view email) { return asciiLower(trimSpace(email)); }

bool plausibleEmail(std::string_view e) {
  if (e.empty() || e.size() > kMaxEmailBytes || !validUtf8(e)) return false;
  size_t at = e.find('@');
  if (at == std::string_view::npos || at == 0 || e.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view domain = e.substr(at + 1);
  size_t dot = domain.find('.');
  // The empty test has to come before back(), which is undefined on an empty view.
  if (domain.empty() || dot == std::string_view::npos || dot == 0 || domain.back() == '.') {
    return false;
  }
  // The bytes are read as unsigned: where char is signed, the bytes of non-ASCII letters would be
  // negative and fail the test against 0x20.
  for (unsigned char c : e) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}

// The store, mailer, clock and events are kept as references and must outlive this object.
Accounts::Accounts(Store& store, Mailer& mailer, const WallClock& clock, MeshEvents& events, AccountLimits limits,
                   std::string renewalLabel)
    : store_(store),
      mailer_(mailer),
      clock_(clock),
      events_(events),
      limits_(limits),
      renewalLabel_(std::move(renewalLabel)),
      codesPerAddress_(makeLimiter(store.sharedLimits(), "codes_per_address", limits.codesPerAddress, std::chrono::hours(1), clock)),
      codesPerClient_(makeLimiter(store.sharedLimits(), "codes_per_client", limits.codesPerClient, std::chrono::hours(1), clock)),
      passwordFailures_(makeLimiter(store.sharedLimits(), "password_failures", limits.passwordFailuresPerAddress, std::chrono::minutes(15), clock)),
      signInsPerClient_(makeLimiter(store.sharedLimits(), "sign_ins_per_client", limits.signInsPerClient, std::chrono::minutes(10), clock)),
      challengesPerDevice_(makeLimiter(store.sharedLimits(), "challenges_per_device", limits.challengesPerDevice, std::chrono::minutes(10), clock)) {}

Status Accounts::emailCode(const std::string& rawEmail, const std::string& clientIp) {
  std::string email = normaliseEmail(rawEmail);
  if (!plausibleEmail(email)) return refuse(kErrBadRequest, kBadEmail);
  const std::string client = clientKey(clientIp);
  // The client's limit is asked first, so a client refused there never touches the address's
  // limiter.
  if (!codesPerClient_->allow(client) || !codesPerAddress_->allow(email)) {
    return refuse(kErrTooMany, kTooManyRequests);
  }
  std::string code = newCode();
  CodeRecord rec;
  rec.email = email;
  rec.codeHash = codeDigest(email, code);
  rec.created = clock_.nowMs();
  rec.expires = rec.created + limits_.codeLifetime.count();
  // Lets a later try be told apart as the requester's own or another client's; checkCode applies
  // the shared allowance only to the latter.
  rec.requester = client;
  // Stored before the mail goes out, so a code that arrives already has its record.
  QLM_TRY(store_.putCode(rec));
  MailMessage m;
  m.to = email;
  m.subject = "Your Quillmoor sign-in code";
  // The 10 minutes are fixed text: a change of codeLifetime needs a change here too.
  m.body = "Your Quillmoor sign-in code is " + code +
           ".\n\nEnter it in Quillmoor within 10 minutes. If you did not ask for a code, "
           "you can ignore this e-mail.\n";
  Status sent = mailer_.send(m);
  // The wiping waits until the mailer is done with the message and comes before the result is
  // looked at, so a failed send goes through it as well.
  wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(code.data()), code.size()));
  wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(m.body.data()), m.body.size()));
  if (!sent) {
    logf("e-mail code: %s", sent.error().message().c_str());
    return refuse(kErrUnavailable, kMailFailed);
  }
  return {};
}

Result<AccountRecord> Accounts::checkCode(const std::string& email, const std::string& code,
                                          const std::string& client) {
  int64_t now = clock_.nowMs();
  // The try is counted before the code is compared, so guesses sent in parallel each pay for
  // themselves.
  auto counted = store_.countCodeAttempt(email, client, now, now + limits_.codeLifetime.count());
  if (!counted) return counted.error();
  const CodeTry& t = counted.value();
  const bool live = t.code && t.code->expires > now;
  // How many tries this one leaves: the client's own, and for a client
  // other than the requester, what is left of the code's shared allowance.
  int left = limits_.codeAttempts - t.clientTries;
  // With the default limits, a requester's third try leaves 5 - 3 = 2. Another client's second try
  // that is also the code's 50th leaves min(3, 50 - 50) = 0.
  if (live && !t.requester) left = std::min(left, limits_.codeAttemptsInAll - t.code->attempts);
  // Zero still passes: the last allowed try is compared with the code. The one after it is refused
  // here even if its code is right.
  if (left < 0) return refuse(kErrForbidden, kTooManyWrongCodes);
  std::string digest = codeDigest(email, code);
  // Wrong, unknown and expired codes answer alike, so that nobody learns
  // whether an address has a code pending.
  if (!live || !sixDigits(code) || digest != t.code->codeHash) {
    if (live && t.code->attempts == limits_.codeAttemptsInAll) {
      // Once per code: many clients together guessed at it.
      logf("e-mail code: %d tries in all; closed to every client but the one that asked for it", t.code->attempts);
    }
    if (left == 0) return refuse(kErrForbidden, kTooManyWrongCodes);
    return refuse(kErrUnauthorized, kWrongCode);
  }
  // A code is good once, even when two requests carry it at the same time.
  auto taken = store_.takeCode(email, digest);
  if (!taken) return taken.error();
  if (!taken.value()) return refuse(kErrUnauthorized, kWrongCode);
  AccountRecord candidate;
  candidate.id = newAccountID();
  candidate.email = email;
  candidate.created = clock_.nowMs();
  auto acct = store_.ensureAccount(candidate);
  // The store answers with the account that already has this address, if there is one; the
  // candidate's own ID comes back only when the account was made now.
  if (acct && acct.value().id == candidate.id) logf("account %s created", candidate.id.c_str());
  return acct;
}

Result<AccountRecord> Accounts::checkPassword(const std::string& email, const std::string& verifier) {
  // This only asks; failures are counted further down and a success resets them, so right
  // passwords use up nothing. Once the limit is reached, the right password is refused too.
  if (!passwordFailures_->wouldAllow(email)) return refuse(kErrTooMany, kTooManyAttempts);
  auto acct = store_.accountByEmail(email);
  if (!acct) return acct.error();
  bool good;
  if (!acct.value() || acct.value()->passwordHash.empty()) {
    // Stands in for checkVerifier when there is no hash to check against. An unknown address and
    // an account without a password then get the same answer as a wrong password.
    burnVerifierCheck(verifier);
    good = false;
  } else {
    good = checkVerifier(verifier, acct.value()->passwordHash);
  }
  if (!good) {
    passwordFailures_->count(email);
    return refuse(kErrUnauthorized, kWrongPassword);
  }
  passwordFailures_->reset(email);
  return *acct.value();
}

Result<SignInAnswer> Accounts::emailSignIn(const EmailSignIn& req, const std::string& clientIp) {
  if (req.app != "quillmoor") return refuse(kErrBadRequest, kBadRequest);
  auto pub = parsePub(req.pub);
  if (!pub) return refuse(kErrBadRequest, kBadRequest);
  std::string email = normaliseEmail(req.email);
  if (!plausibleEmail(email)) return refuse(kErrBadRequest, kBadEmail);
  std::string code = trimSpace(req.code);
  // A code that is not blank decides the path, and req.verifier is then ignored.
  bool withCode = !code.empty();
  if (!withCode && !wellFormedVerifier(req.verifier)) return refuse(kErrBadRequest, kBadRequest);
  // Checked before checkCode, because a code is good only once: a malformed new verifier found
  // later would already have cost the user the code.
  if (withCode && !req.newVerifier.empty() && !wellFormedVerifier(req.newVerifier)) {
    return refuse(kErrBadRequest, kBadRequest);
  }
  const std::string client = clientKey(clientIp);
  if (!signInsPerClient_->allow(client)) return refuse(kErrTooMany, kTooManyAttempts);

  Result<AccountRecord> acct = withCode ? checkCode(email, code, client) : checkPassword(email, req.verifier);
  if (!acct) return acct.error();
  if (withCode && !req.newVerifier.empty()) {
    auto hash = hashVerifier(req.newVerifier);
    if (!hash) return hash.error();
    QLM_TRY(store_.setPasswordHash(acct.value().id, hash.value()));
    logf("account %s: password set", acct.value().id.c_str());
  }
  return finishSignIn(acct.value(), pub.value(), withCode ? "a code" : "a password");
}

// The device ID is derived from the key, so a computer keeps the same ID whichever way or account
// it signs in with.
Result<SignInAnswer> Accounts::finishSignIn(const AccountRecord& acct, const Ed25519Pub& pub, const char* how) {
  SignInAnswer a;
  a.accountId = acct.id;
  a.deviceId = deviceIDFromPub(pub);
  auto token = issueToken(store_, clock_, a.accountId, a.deviceId, pubText(pub));
  if (!token) return token.error();
  a.token = token.value();
  logf("account %s: signed in with %s from device %s", a.accountId.c_str(), how, a.deviceId.c_str());
  return a;
}

Result<SignInAnswer> Accounts::providerSignIn(const ProviderSignIn& req, IdTokenVerifier* verifier,
                                              const std::string& clientIp) {
  if (req.app != "quillmoor" || req.idToken.empty()) return refuse(kErrBadRequest, kBadRequest);
  auto pub = parsePub(req.pub);
  if (!pub) return refuse(kErrBadRequest, kBadRequest);
  if (!signInsPerClient_->allow(clientKey(clientIp))) return refuse(kErrTooMany, kTooManyAttempts);
  if (!verifier) return refuse(kErrUnavailable, kNoProviders);
  // The expected nonce comes from the key in the request, which ties the ID token to this
  // computer: one obtained for another key does not fit.
  auto claims = verifier->verify(req.idToken, deviceNonce(pub.value()));
  if (!claims) return claims.error();
  const IdClaims& c = claims.value();
  // The provider's subject is looked up before any address, so a linked user keeps the account
  // even when the address at the provider changes.
  auto linked = store_.accountByIdentity(c.provider, c.subject);
  if (!linked) return linked.error();
  AccountRecord acct;
  if (linked.value()) {
    acct = *linked.value();
  } else {
    AccountRecord candidate;
    candidate.id = newAccountID();
    candidate.created = clock_.nowMs();
    std::string email = normaliseEmail(c.email);
    // Only an address the provider vouches for may reach an existing account.
    if (c.emailVerified && plausibleEmail(email)) candidate.email = email;
    auto made = store_.ensureAccount(candidate);
    if (!made) return made.error();
    acct = made.value();
    if (acct.id == candidate.id) logf("account %s created", acct.id.c_str());
    // If linking fails, no token is issued; the next sign-in finds no link and goes through this
    // branch again.
    QLM_TRY(store_.linkIdentity(c.provider, c.subject, acct.id));
  }
  return finishSignIn(acct, pub.value(), c.provider.c_str());
}

Result<std::string> Accounts::tokenChallenge(const std::string& dev, const std::string& clientIp) {
  if (!wellFormedDev(dev)) return refuse(kErrBadRequest, kBadRequest);
  // signInsPerClient_ is shared with both sign-ins and with renewToken. A full renewal draws on it
  // twice, so the default 120 allows 60 renewals per client in 10 minutes.
  if (!signInsPerClient_->allow(clientKey(clientIp)) || !challengesPerDevice_->allow(dev)) {
    return refuse(kErrTooMany, kTooManyRequests);
  }
  auto devices = store_.devicesByDev(dev);
  if (!devices) return devices.error();
  if (devices.value().empty()) return refuse(kErrForbidden, kSignedOut);
  ChallengeRecord c;
  c.challenge = base64UrlEncode(randomBytes(32));
  c.dev = dev;
  c.expires = clock_.nowMs() + limits_.challengeLifetime.count();
  QLM_TRY(store_.putChallenge(c));
  return c.challenge;
}

Result<std::string> Accounts::renewToken(const std::string& dev, const std::string& challenge, const std::string& sig,
                                         const std::string& clientIp) {
  if (!wellFormedDev(dev) || challenge.empty() || challenge.size() > 128) {
    return refuse(kErrBadRequest, kBadRequest);
  }
  if (!signInsPerClient_->allow(clientKey(clientIp))) return refuse(kErrTooMany, kTooManyRequests);
  // Taken before anything about it is checked, so a challenge is spent even when the signature
  // turns out wrong, and an answer cannot be used twice.
  auto taken = store_.takeChallenge(challenge);
  if (!taken) return taken.error();
  if (!taken.value() || taken.value()->dev != dev || taken.value()->expires <= clock_.nowMs()) {
    return refuse(kErrUnauthorized, kChallengeExpired);
  }
  // Looked up again, since the device may have been signed out after the challenge was given.
  auto devices = store_.devicesByDev(dev);
  if (!devices) return devices.error();
  if (devices.value().empty()) return refuse(kErrForbidden, kSignedOut);
  // The registration this computer used last; a key that is also on an
  // older account it never signed out of does not switch accounts.
  const DeviceRecord& d = devices.value().front();
  auto pub = parsePub(d.pub);
  auto sigBytes = base64UrlDecode(sig);
  // The label marks the signature as one for renewal, so a signature the same key made over other
  // text does not count here. The device must sign exactly these bytes, with no separator.
  std::string signedText = renewalLabel_ + challenge;
  if (!pub || !sigBytes || sigBytes.value().size() != 64 ||
      !ed25519Verify(pub.value(), asBytes(signedText), sigBytes.value())) {
    return refuse(kErrUnauthorized, kBadSignature);
  }
  // The account, device and key come from the stored registration, not from the request.
  return issueToken(store_, clock_, d.accountId, d.id, d.pub);
}

Status Accounts::signOutDevice(const std::string& bearer) {
  auto t = checkToken(store_, clock_, bearer);
  if (!t) return t.error();
  auto removed = store_.removeDevice(t.value().accountId, t.value().deviceId);
  if (!removed) return removed.error();
  logf("account %s: device %s signed out", t.value().accountId.c_str(), t.value().deviceId.c_str());
  // Sent only when a device was really removed, and after the store has changed, so whoever
  // handles the event finds the device gone.
  if (removed.value()) events_.deviceRemoved(t.value().accountId, t.value().deviceId);
  return {};
}

Status Accounts::deleteAccount(const std::string& bearer) {
  auto t = checkToken(store_, clock_, bearer);
  if (!t) return t.error();
  auto gone = store_.deleteAccount(t.value().accountId);
  if (!gone) return gone.error();
  logf("account %s deleted", t.value().accountId.c_str());
  // The ID comes from the token check, so it is still at hand after the account has left the
  // store.
  events_.accountDeleted(t.value().accountId);
  return {};
}

}  // namespace qlm::svc
