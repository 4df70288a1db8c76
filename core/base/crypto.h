// Thin wrappers over libsodium: Ed25519, SHA-256, HMAC-SHA256 and the
// operating system's secure random source. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/codec.h"

namespace qlm {

using Sha256Digest = std::array<uint8_t, 32>;
using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519Pub = std::array<uint8_t, 32>;
using Ed25519Priv = std::array<uint8_t, 64>;  // seed followed by public key
using Ed25519Sig = std::array<uint8_t, 64>;

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest sha256(std::string_view data);
Sha256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Expands a seed to the key pair (RFC 8032 key generation).
Ed25519Priv ed25519FromSeed(const Ed25519Seed& seed);
// Pure Ed25519 (RFC 8032), no pre-hashing, no context.
Ed25519Sig ed25519Sign(const Ed25519Priv& priv, std::span<const uint8_t> message);
bool ed25519Verify(const Ed25519Pub& pub, std::span<const uint8_t> message, std::span<const uint8_t> signature);

// Fills `out` from the operating system's cryptographically secure source.
void randomBytes(std::span<uint8_t> out);
Bytes randomBytes(size_t n);

// Overwrites memory that held a secret, in a way the compiler keeps.
void wipe(std::span<uint8_t> secret);
// The same for the bytes of a text that held a secret (its size is kept).
void wipeString(std::string& secret);

}  // namespace qlm
