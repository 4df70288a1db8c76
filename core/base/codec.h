// Byte-to-text encodings: hex, RFC 4648 base32 (standard alphabet, no
// padding), standard base64 (strict), and base64url without padding.
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace qlm {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> asBytes(std::string_view s);
std::string toString(std::span<const uint8_t> b);

// Lower-case hexadecimal, two characters per byte, high nibble first.
std::string hexEncode(std::span<const uint8_t> data);
// Upper- or lower-case hexadecimal of even length.
Result<Bytes> hexDecode(std::string_view text);

// RFC 4648 base32 with the alphabet A-Z 2-7, without padding.
std::string base32Encode(std::span<const uint8_t> data);

// Standard base64 with '=' padding.
std::string base64Encode(std::span<const uint8_t> data);
// Strict standard base64: padding required, every other character outside
// the alphabet is an error, except that line breaks ('\r', '\n') are skipped.
// Non-zero trailing bits are an error.
Result<Bytes> base64Decode(std::string_view text);

// base64url (RFC 4648 section 5) without padding.
std::string base64UrlEncode(std::span<const uint8_t> data);
// Strict base64url without padding: '=' and characters outside the url
// alphabet are errors; so are non-zero trailing bits.
Result<Bytes> base64UrlDecode(std::string_view text);

}  // namespace qlm
