// Account tokens: random bearer texts that the account service issues to
// one device of one account. Only their SHA-256 digest is stored; a token
// expires kTokenLifetime after it was issued. The program reuses a token for
// 10 minutes and renews it with a signed challenge, so the lifetime only has
// to outlast that with a margin. Pure functions over the store; safe from
// any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "service/clock.h"
#include "service/store.h"

namespace qlm::svc {

inline constexpr std::chrono::milliseconds kTokenLifetime = std::chrono::hours(1);

// Hex SHA-256 of a token text: the form in which tokens are stored.
std::string tokenDigest(std::string_view token);

// Issues a new token for device `deviceId` with key `pub` on `accountId`.
Result<std::string> issueToken(Store& store, const WallClock& clock, const std::string& accountId,
                               const std::string& deviceId, const std::string& pub);

// The record of a valid, unexpired token. Refusals (kErrUnauthorized):
// "You are signed out. Sign in again." for an unknown token,
// "Your sign-in has expired. Sign in again." for an expired one.
Result<TokenRecord> checkToken(Store& store, const WallClock& clock, std::string_view token);

// The token of an "Authorization: Bearer <token>" header, or "".
std::string bearerToken(std::string_view authorization);

}  // namespace qlm::svc
