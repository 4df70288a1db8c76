/*
 * Forwards one hash request to libargon2 and turns any return code other than ARGON2_OK into an
 * Error with the library's own text.
 */
#include "core/base/argon2id.h"

#include <argon2.h>

namespace qlm {

Status argon2id(std::string_view secret, std::span<const uint8_t> salt, const Argon2idCost& cost,
                std::span<uint8_t> out) {
  int rc = argon2id_hash_raw(cost.passes, cost.memoryKiB, cost.lanes, secret.data(), secret.size(), salt.data(),
                             salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return Error(argon2_error_message(rc));
  return {};
}

}  // namespace qlm
