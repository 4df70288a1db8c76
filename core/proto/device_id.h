// The device ID and the text forms of a device's Ed25519 public key, as the
// program and the account and mesh service both derive them. Pure functions
// of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/crypto.h"
#include "core/base/result.h"

namespace qlm {

inline const ErrorKind kErrBadPublicKey{"bad public key"};

// SHA-256 of the key, first 10 bytes, base32, lower case: 16 characters.
std::string deviceIDFromPub(const Ed25519Pub& pub);
// The key of its text form (base64url without padding), or "bad public key".
Result<Ed25519Pub> parsePub(std::string_view text);
// The text form of a public key: base64url without padding, 43 characters.
std::string pubText(const Ed25519Pub& pub);
// SHA-256 of the key in base64url without padding, 43 characters.
std::string deviceNonce(const Ed25519Pub& pub);

}  // namespace qlm
