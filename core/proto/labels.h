// Fixed ASCII labels that the program and the account and mesh service mix
// into what they hash and sign. Each one separates one use of the device key
// or of SHA-256 from every other use, so they are pairwise distinct, and they
// must be byte for byte the same in every build of the program and in the
// service it talks to. Changing one breaks every password, sign-in and
// session made with the old value. Constants only; safe from any thread.
#pragma once

#include <string_view>

namespace qlm {

// Mixed into the salt of the password verifier:
// salt = SHA-256(label || normalised e-mail address)[0:16]. 10 bytes ending "|".
inline constexpr std::string_view kVerifierLabel = "qlm-pw-v1|";

// Prefixed to the challenge that the device signs to renew its account token:
// signed bytes = label || challenge. 13 bytes ending "|".
inline constexpr std::string_view kRenewalLabel = "qlm-token-v1|";

// Prefixed to what the device signs to open a mesh service session:
// signed bytes = label || nonce || LF || account ID || LF || device ID.
// 12 bytes, names the protocol and its version, ends in a line feed.
inline constexpr std::string_view kServiceAuthLabel = "qlm-mesh-v1\n";

static_assert(kVerifierLabel.size() == 10 && kVerifierLabel.back() == '|');
static_assert(kRenewalLabel.size() == 13 && kRenewalLabel.back() == '|');
static_assert(kServiceAuthLabel.size() == 12 && kServiceAuthLabel.back() == '\n');

}  // namespace qlm
