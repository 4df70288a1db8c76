/*
 * Derives the ID and nonce from one SHA-256 of the raw key, never from its text form.
 */
#include "core/proto/device_id.h"

#include <algorithm>

#include "core/base/codec.h"
#include "core/base/text.h"

namespace qlm {

std::string deviceIDFromPub(const Ed25519Pub& pub) {
  Sha256Digest d = sha256(std::span<const uint8_t>(pub));
  // 10 bytes are 80 bits, and base32 carries 5 per character: 16 characters with no padding.
  return asciiLower(base32Encode(std::span<const uint8_t>(d.data(), 10)));
}

Result<Ed25519Pub> parsePub(std::string_view text) {
  auto raw = base64UrlDecode(text);
  // The length check also keeps the copy below within the array.
  if (!raw || raw->size() != 32) return Error(kErrBadPublicKey);
  Ed25519Pub pub;
  std::copy(raw->begin(), raw->end(), pub.begin());
  return pub;
}

std::string pubText(const Ed25519Pub& pub) { return base64UrlEncode(pub); }

std::string deviceNonce(const Ed25519Pub& pub) {
  Sha256Digest d = sha256(std::span<const uint8_t>(pub));
  return base64UrlEncode(d);
}

}  // namespace qlm
