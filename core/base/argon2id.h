// Argon2id (RFC 9106, version 0x13) over libargon2: the one place that
// calls it. Each caller keeps its own cost parameters; the result depends
// only on the secret, the salt, the parameters and the output length.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/result.h"

namespace qlm {

struct Argon2idCost {
  uint32_t passes = 0;     // t
  uint32_t memoryKiB = 0;  // m
  uint32_t lanes = 0;      // p, also the threads used
};

// Fills `out` with the raw Argon2id hash of `secret` under `salt`. The error
// is libargon2's text ("Memory cost is too small", ...).
Status argon2id(std::string_view secret, std::span<const uint8_t> salt, const Argon2idCost& cost,
                std::span<uint8_t> out);

}  // namespace qlm
