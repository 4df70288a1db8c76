// Checks of ID tokens from the sign-in providers (OpenID Connect): the
// signature against the provider's published keys, the issuer, the audience
// (the program's client ID), the expiry and the nonce. The program uses its
// device nonce as the OpenID nonce, so a token is accepted only together
// with the device key it was issued for.
// Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "service/clock.h"
#include "service/settings.h"

namespace qlm::svc {

struct IdClaims {
  std::string provider;  // "google", "apple", "microsoft"
  std::string subject;   // "sub": the user at that provider
  std::string email;     // "" when the provider gave none
  bool emailVerified = false;
};

class IdTokenVerifier {
 public:
  virtual ~IdTokenVerifier() = default;
  // The claims of `idToken`, whose issuer names the provider and whose
  // "nonce" must be `nonce`. Refusals are kErrUnauthorized.
  virtual Result<IdClaims> verify(const std::string& idToken, const std::string& nonce) = 0;
};

// A verifier for the configured providers: RS256 and ES256 tokens, keys
// from a JWKS file or fetched over HTTPS (kept an hour, fetched again at
// most every 5 minutes when a token names a key not yet known).
Result<std::unique_ptr<IdTokenVerifier>> makeIdTokenVerifier(const std::vector<ProviderSettings>& providers,
                                                             const WallClock& clock);

}  // namespace qlm::svc
