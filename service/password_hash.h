// The stored form of an account password. The program never sends the
// password, only its verifier (a 64 MiB Argon2id key stretched on the
// computer); the verifier alone would let anyone sign in, so the service
// stores only an Argon2id hash of it under a random salt of its own.
// Format: "a2id$t=T,m=KIB,p=P$<salt>$<hash>", salt and hash in base64url.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qlm::svc {

// A fresh hash of `verifier` under a new random 16-byte salt.
Result<std::string> hashVerifier(std::string_view verifier);
// Whether `verifier` matches `stored` (compared in constant time). A stored
// text that does not parse matches nothing.
bool checkVerifier(std::string_view verifier, const std::string& stored);
// Spends the same work as a check, for requests without an account, so the
// answer time does not tell whether an address has an account.
void burnVerifierCheck(std::string_view verifier);

}  // namespace qlm::svc
