// Signing in by e-mail: the normal form of an address and the password
// verifier that the account service receives in place of the password,
// which never leaves this computer. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qlm {

// A new password needs at least this many characters (not bytes).
inline constexpr size_t kMinPasswordChars = 8;

// Surrounding white space removed, then lower-cased.
std::string normaliseEmail(std::string_view email);

// Argon2id (t=3, 64 MiB, 4 lanes, 32 bytes) of the password as typed, with
// the salt SHA-256(verifier label || normalised address)[0:16], in
// base64url without padding (43 characters). Every buffer that held the
// password or the key is wiped. Takes about a quarter of a second and
// 64 MiB: call on a worker thread.
Result<std::string> passwordVerifier(std::string_view email, std::string_view password);

// The number of characters of a UTF-8 text (an invalid byte counts as one).
size_t charCount(std::string_view s);

}  // namespace qlm
