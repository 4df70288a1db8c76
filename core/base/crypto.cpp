/*
 * Calls libsodium for hashing, signing, random bytes and wiping, and fits its raw pointers to the
 * fixed-size arrays of the header. The functions that hash, sign, verify or draw random bytes go
 * through ensureSodium first, so callers need no setup call; the wipe functions do not.
 */
#include "core/base/crypto.h"

#include <sodium.h>

#include <cstdlib>

namespace qlm {
namespace {

// The static initializer runs sodium_init once and makes concurrent first callers wait for it. A
// result of 1 means libsodium was already initialized, so only a negative one aborts.
void ensureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing is safe
    return true;
  }();
  (void)ready;
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) {
  ensureSodium();
  Sha256Digest d;
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return d;
}

Sha256Digest sha256(std::string_view data) { return sha256(asBytes(data)); }

Sha256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  ensureSodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Sha256Digest d;
  crypto_auth_hmacsha256_final(&st, d.data());
  // The state is derived from the key, so it must not stay behind on the stack.
  sodium_memzero(&st, sizeof st);
  return d;
}

Ed25519Priv ed25519FromSeed(const Ed25519Seed& seed) {
  ensureSodium();
  Ed25519Priv priv;
  Ed25519Pub pub;
  crypto_sign_seed_keypair(pub.data(), priv.data(), seed.data());
  return priv;
}

Ed25519Sig ed25519Sign(const Ed25519Priv& priv, std::span<const uint8_t> message) {
  ensureSodium();
  Ed25519Sig sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), priv.data());
  return sig;
}

bool ed25519Verify(const Ed25519Pub& pub, std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  ensureSodium();
  // The library takes a bare pointer and reads 64 bytes from it, so a shorter signature has to be
  // turned away before the call.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), pub.data()) == 0;
}

void randomBytes(std::span<uint8_t> out) {
  ensureSodium();
  randombytes_buf(out.data(), out.size());
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  randomBytes(std::span<uint8_t>(b));
  return b;
}

void wipe(std::span<uint8_t> secret) { sodium_memzero(secret.data(), secret.size()); }

void wipeString(std::string& secret) {
  wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(secret.data()), secret.size()));
}

}  // namespace qlm
