/*
 * Converts bytes to text and back by regrouping bits: hex takes 4 at a time, base32 5 and base64
 * 6. Both base64 variants share b64Encode and b64Decode and differ in alphabet and padding;
 * base64Decode first drops line breaks and checks the padding, then hands over the bare
 * characters. Decoders return an Error instead of a partial result when the input is malformed.
 */
#include "core/base/codec.h"

#include <array>

namespace qlm {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Builds the inverse of an alphabet: indexed by character code, it holds the digit value, or -1
// for characters outside the alphabet, which b64Decode rejects.
std::array<int8_t, 256> reverse(const char* alphabet) {
  std::array<int8_t, 256> r{};
  r.fill(-1);
  for (int i = 0; alphabet[i]; ++i) r[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}

std::string b64Encode(std::span<const uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, which is exact when
  // padded.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte left gives 8 bits, written as two characters whose last 4 bits are zero: 0x4D
    // becomes "TQ", then "==" when padded.
    uint32_t v = uint32_t(data[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes the characters in `s` (padding already removed and checked).
Result<Bytes> b64Decode(std::string_view s, const std::array<int8_t, 256>& rev) {
  // A remainder of 2 or 3 characters carries 1 or 2 bytes, but a single leftover character holds 6
  // bits, too few for a byte.
  if (s.size() % 4 == 1) return Error("illegal base64 data at input byte " + std::to_string(s.size() - 1));
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = rev[static_cast<uint8_t>(s[i])];
    if (v < 0) return Error("illegal base64 data at input byte " + std::to_string(i));
    // Bits already written out are never cleared; they drop off the top of the unsigned value, and
    // the mask below ignores them.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, or several texts would decode to the same bytes: "TQ" passes,
  // while "TR" leaves the 4 bits 0001 and fails.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Error("illegal base64 data at input byte " + std::to_string(s.size() - 1));
  }
  return out;
}

}  // namespace

std::span<const uint8_t> asBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string toString(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string hexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return Error("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("encoding/hex: invalid byte");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base32Encode(std::span<const uint8_t> data) {
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    // Up to 4 bits wait from the previous byte, so each byte yields one or two characters.
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  // The last 1 to 4 bits are shifted left to fill a group of five: the single byte 0xFF gives
  // "74".
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

std::string base64Encode(std::span<const uint8_t> data) { return b64Encode(data, kB64, true); }

Result<Bytes> base64Decode(std::string_view text) {
  // Built once, on first use; the language makes this initialization safe between threads, and the
  // table is only read afterwards.
  static const auto rev = reverse(kB64);
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 4 != 0) return Error("illegal base64 data at input byte " + std::to_string(s.size()));
  // At most two '=' are taken off; a third stays in the body and is reported by the search below.
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  std::string_view body(s.data(), s.size() - pad);
  if (body.find('=') != std::string_view::npos) {
    return Error("illegal base64 data at input byte " + std::to_string(body.find('=')));
  }
  // With padding the body length leaves exactly pad missing characters.
  if (pad > 0 && body.size() % 4 != 4 - pad) {
    return Error("illegal base64 data at input byte " + std::to_string(body.size()));
  }
  return b64Decode(body, rev);
}

std::string base64UrlEncode(std::span<const uint8_t> data) { return b64Encode(data, kB64Url, false); }

Result<Bytes> base64UrlDecode(std::string_view text) {
  static const auto rev = reverse(kB64Url);
  return b64Decode(text, rev);
}

}  // namespace qlm
