#include "service/password_hash.h"

#include <sodium.h>

#include <cstdio>

#include "core/base/argon2id.h"
#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/text.h"

namespace qlm::svc {
namespace {

// The verifier is already expensive to compute, so this second stretch only
// has to make a stolen table useless without the salt; modest cost keeps
// sign-in cheap for the service.
constexpr uint32_t kPasses = 2;
constexpr uint32_t kMemoryKiB = 8192;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;

Result<Bytes> stretch(std::string_view verifier, std::span<const uint8_t> salt, uint32_t t, uint32_t m, uint32_t p) {
  Bytes out(kHashLen);
  if (Status st = argon2id(verifier, salt, Argon2idCost{t, m, p}, out); !st) {
    return Error("password hash: " + st.error().message());
  }
  return out;
}

}  // namespace

Result<std::string> hashVerifier(std::string_view verifier) {
  Bytes salt = randomBytes(kSaltLen);
  auto h = stretch(verifier, salt, kPasses, kMemoryKiB, kLanes);
  if (!h) return h.error();
  return strf("a2id$t=%u,m=%u,p=%u$%s$%s", kPasses, kMemoryKiB, kLanes, base64UrlEncode(salt).c_str(),
              base64UrlEncode(h.value()).c_str());
}

bool checkVerifier(std::string_view verifier, const std::string& stored) {
  std::vector<std::string> parts = splitString(stored, '$');
  if (parts.size() != 4 || parts[0] != "a2id") return false;
  unsigned t = 0, m = 0, p = 0;
  char tail = 0;
  if (std::sscanf(parts[1].c_str(), "t=%u,m=%u,p=%u%c", &t, &m, &p, &tail) != 3) return false;
  // Bounds keep a damaged row from asking for absurd work.
  if (t < 1 || t > 10 || m < 8 || m > (1u << 20) || p < 1 || p > 8) return false;
  auto salt = base64UrlDecode(parts[2]);
  auto want = base64UrlDecode(parts[3]);
  if (!salt || !want || want.value().size() != kHashLen) return false;
  auto got = stretch(verifier, salt.value(), t, m, p);
  if (!got) return false;
  return sodium_memcmp(got.value().data(), want.value().data(), kHashLen) == 0;
}

void burnVerifierCheck(std::string_view verifier) {
  uint8_t salt[kSaltLen] = {0};
  (void)stretch(verifier, salt, kPasses, kMemoryKiB, kLanes);
}

}  // namespace qlm::svc
