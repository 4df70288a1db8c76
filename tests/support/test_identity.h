// Device identities for tests and benchmarks: the same key for the same
// number on every run, and the device-list entry that names it.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/crypto.h"
#include "core/link/identity.h"
#include "core/proto/device.h"

namespace qlm::testing {

// The identity whose Ed25519 seed is 32 bytes of `n`.
inline IdentityRef seededIdentity(uint8_t n) {
  Ed25519Seed seed{};
  seed.fill(n);
  return newIdentity(ed25519FromSeed(seed)).value();
}

// The device list's entry for `id` under `name`.
inline Device deviceFor(const Identity& id, std::string name) {
  Device d;
  d.ID = id.id();
  d.Name = std::move(name);
  d.Pub = pubText(id.pub());
  return d;
}

}  // namespace qlm::testing
