/*
 * Turns an e-mail address into its normal form and a password into a verifier by hashing it with a
 * salt made from that address.
 */
#include "core/account/email_auth.h"

#include <string>

#include "core/base/argon2id.h"
#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/text.h"
#include "core/proto/device.h"
#include "core/proto/labels.h"

namespace qlm {
namespace {
constexpr uint32_t kPasses = 3;
constexpr uint32_t kMemoryKiB = 65536;
constexpr uint32_t kLanes = 4;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
}  // namespace

std::string normaliseEmail(std::string_view email) { return lowerText(trimSpace(email)); }

size_t charCount(std::string_view s) {
  size_t n = 0;
  // decodeUtf8 moves i past one character, so the loop counts steps: a two-byte letter and a digit
  // are 3 bytes and give 2.
  for (size_t i = 0; i < s.size(); ++n) decodeUtf8(s, i);
  return n;
}

Result<std::string> passwordVerifier(std::string_view email, std::string_view password) {
  // Normalised again here, so case and outer spaces cannot change the salt.
  std::string salted = std::string(kVerifierLabel) + normaliseEmail(email);
  Sha256Digest digest = sha256(salted);
  std::array<uint8_t, kKeyBytes> key{};
  // The salt is the first 16 bytes of the digest.
  Status st = argon2id(password, std::span<const uint8_t>(digest.data(), kSaltBytes),
                       Argon2idCost{kPasses, kMemoryKiB, kLanes}, key);
  if (!st) {
    wipe(key);
    return Error("password verifier: " + st.error().message());
  }
  std::string out = base64UrlEncode(key);
  wipe(key);
  return out;
}

}  // namespace qlm
