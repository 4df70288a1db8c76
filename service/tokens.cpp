/*
 * Turns a random text into a stored record and back into a verdict. Issuing and checking meet in
 * tokenDigest: both hash the presented text the same way, so the store is searched by digest. The
 * plain token leaves issueToken once, as its result, after the record is stored.
 */
#include "service/tokens.h"

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/text.h"
#include "service/api_error.h"

namespace qlm::svc {

std::string tokenDigest(std::string_view token) { return hexEncode(sha256(token)); }

Result<std::string> issueToken(Store& store, const WallClock& clock, const std::string& accountId,
                               const std::string& deviceId, const std::string& pub) {
  Bytes raw = randomBytes(32);
  std::string token = base64UrlEncode(raw);
  wipe(raw);
  TokenRecord t;
  t.hash = tokenDigest(token);
  t.accountId = accountId;
  t.deviceId = deviceId;
  t.pub = pub;
  t.created = clock.nowMs();
  t.expires = t.created + kTokenLifetime.count();
  QLM_TRY(store.putToken(t));
  return token;
}

Result<TokenRecord> checkToken(Store& store, const WallClock& clock, std::string_view token) {
  // Bounds what gets hashed; an issued token is 43 or 44 characters, far below 256.
  if (token.empty() || token.size() > 256) {
    return refuse(kErrUnauthorized, "You are signed out. Sign in again.");
  }
  auto r = store.tokenByHash(tokenDigest(token));
  if (!r) return r.error();
  if (!r.value()) return refuse(kErrUnauthorized, "You are signed out. Sign in again.");
  // A token whose expiry equals the current millisecond is already refused.
  if (r.value()->expires <= clock.nowMs()) {
    return refuse(kErrUnauthorized, "Your sign-in has expired. Sign in again.");
  }
  return *r.value();
}

std::string bearerToken(std::string_view authorization) {
  std::string a = trimSpace(authorization);
  // A bare "Bearer" is 6 characters after trimming, so it gives "".
  if (a.size() < 7 || asciiLower(a.substr(0, 7)) != "bearer ") return "";
  return trimSpace(a.substr(7));
}

}  // namespace qlm::svc
