// STUN binding requests and responses (RFC 5389): the 20-byte request this
// program sends, and the reading of a binding success response down to the
// public address the server saw. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/base/net_addr.h"
#include "core/base/result.h"

namespace qlm {

inline constexpr size_t kStunHeaderSize = 20;
inline constexpr uint32_t kStunMagicCookie = 0x2112a442;

using StunTxID = std::array<uint8_t, 12>;

struct StunRequest {
  std::array<uint8_t, kStunHeaderSize> bytes{};
  StunTxID txid{};
};

// A binding request without attributes, with a transaction ID from the
// system's secure random source.
StunRequest stunRequest();

// The transaction ID (bytes 8..19) of a message of at least 20 bytes.
StunTxID stunTxID(std::span<const uint8_t> msg);

inline const ErrorKind kErrNotBindingSuccess{"not a binding success"};
inline const ErrorKind kErrShortStun{"short stun message"};
inline const ErrorKind kErrNoMappedAddress{"no mapped address"};

// The mapped address of a binding success response: the first valid
// XOR-MAPPED-ADDRESS, else the last valid MAPPED-ADDRESS. Errors:
// kErrNotBindingSuccess (size, first byte, cookie or type wrong),
// kErrShortStun (the declared length runs past the datagram),
// kErrNoMappedAddress. An IPv4-mapped IPv6 address comes back as IPv4.
Result<Endpoint> parseSTUNResponse(std::span<const uint8_t> msg);

}  // namespace qlm
