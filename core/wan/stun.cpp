/*
 * Builds STUN binding requests and reads the public address out of binding success responses.
 * stunRequest() returns the wire bytes together with their transaction ID, so that a caller can
 * match the reply through stunTxID(). parseSTUNResponse() checks the header, then walks the
 * attributes and has readAddress() decode the address values, with the key that xorKey() takes
 * from the same message. Nothing is kept between calls.
 */
#include "core/wan/stun.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/base/crypto.h"

namespace qlm {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyV4 = 1;
constexpr uint8_t kFamilyV6 = 2;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Bytes 4..19 of the header: the cookie followed by the transaction ID,
// which is what an XOR-MAPPED-ADDRESS is XORed with.
std::array<uint8_t, 16> xorKey(std::span<const uint8_t> msg) {
  std::array<uint8_t, 16> k{};
  std::copy(msg.begin() + 4, msg.begin() + 20, k.begin());
  return k;
}

// One address value; none when the family is unknown or the value is too
// short for it.
std::optional<Endpoint> readAddress(std::span<const uint8_t> v, bool xored, const std::array<uint8_t, 16>& key) {
  // The value holds an unused byte, the family, two bytes of port and then the address, so the
  // address starts at offset 4.
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  size_t n = 0;
  if (family == kFamilyV4) {
    n = 4;
  } else if (family == kFamilyV6) {
    n = 16;
  } else {
    return std::nullopt;
  }
  if (v.size() < 4 + n) return std::nullopt;
  uint16_t port = be16(&v[2]);
  std::array<uint8_t, 16> a{};
  std::copy_n(v.begin() + 4, n, a.begin());
  if (xored) {
    // The port is XORed with the upper half of the cookie, 0x2112: port 443 (0x01bb) travels as
    // 0x20a9 and is turned back here.
    port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    // IPv4 uses only the cookie part of the key; IPv6 uses the transaction ID too.
    for (size_t i = 0; i < n; ++i) a[i] ^= key[i];
  }
  Endpoint e;
  e.port = port;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (n == 4) {
    e.ip.v4 = true;
    std::copy_n(a.begin(), 4, e.ip.b.begin());
  } else if (std::memcmp(a.data(), kMapped, 12) == 0) {
    e.ip.v4 = true;  // an IPv4-mapped address is held as plain IPv4
    std::copy_n(a.begin() + 12, 4, e.ip.b.begin());
  } else {
    e.ip.b = a;
  }
  return e;
}

}  // namespace

StunRequest stunRequest() {
  StunRequest r;
  putBe16(&r.bytes[0], kBindingRequest);
  // The length field leaves out the header, so a request without attributes declares 0.
  putBe16(&r.bytes[2], 0);
  r.bytes[4] = static_cast<uint8_t>(kStunMagicCookie >> 24);
  r.bytes[5] = static_cast<uint8_t>(kStunMagicCookie >> 16);
  r.bytes[6] = static_cast<uint8_t>(kStunMagicCookie >> 8);
  r.bytes[7] = static_cast<uint8_t>(kStunMagicCookie);
  randomBytes(r.txid);
  std::copy(r.txid.begin(), r.txid.end(), r.bytes.begin() + 8);
  return r;
}

StunTxID stunTxID(std::span<const uint8_t> msg) {
  StunTxID id{};
  if (msg.size() >= kStunHeaderSize) std::copy_n(msg.begin() + 8, id.size(), id.begin());
  return id;
}

Result<Endpoint> parseSTUNResponse(std::span<const uint8_t> msg) {
  if (msg.size() < kStunHeaderSize || msg[0] >= 64 || be16(&msg[0]) != kBindingSuccess ||
      (uint32_t(msg[4]) << 24 | uint32_t(msg[5]) << 16 | uint32_t(msg[6]) << 8 | msg[7]) != kStunMagicCookie) {
    return Error(kErrNotBindingSuccess);
  }
  // The declared length bounds the walk below. Bytes after it are ignored, and checking it here
  // keeps the attribute reads inside the datagram.
  const size_t end = kStunHeaderSize + be16(&msg[2]);
  if (msg.size() < end) return Error(kErrShortStun);

  const auto key = xorKey(msg);
  std::optional<Endpoint> mapped;
  size_t pos = kStunHeaderSize;
  while (pos + 4 <= end) {
    const uint16_t type = be16(&msg[pos]);
    const size_t len = be16(&msg[pos + 2]);
    // Ends the walk without an error, so a plain mapped address found earlier is still returned.
    if (pos + 4 + len > end) break;  // runs past the declared length
    auto value = msg.subspan(pos + 4, len);
    if (type == kAttrXorMappedAddress) {
      if (auto e = readAddress(value, true, key)) return *e;
    } else if (type == kAttrMappedAddress) {
      if (auto e = readAddress(value, false, key)) mapped = e;
    }
    // Values are padded to 4 bytes, which the length does not include: a length of 5 advances 4 +
    // 8 = 12 bytes. Padding may carry `pos` past `end`, which the loop condition handles.
    pos += 4 + (len + 3) / 4 * 4;
  }
  if (mapped) return *mapped;
  return Error(kErrNoMappedAddress);
}

}  // namespace qlm
