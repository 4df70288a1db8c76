// How the datagrams of the shared UDP socket are sorted. The UDP loop keeps
// QUIC datagrams for the QUIC connections (isQuicDatagram) and hands every
// other one to handlePacket, which passes STUN responses to the STUN
// waiters and drops the rest. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/base/net_addr.h"

namespace qlm {

// The length of the connection IDs this program issues.
inline constexpr size_t kIssuedCIDLength = 16;

// A QUIC datagram: the first byte has bit 0x80 (long header) or 0x40 (the
// fixed bit) set. A peer may grease the fixed bit (clear it on every
// packet), so a datagram with both bits clear still counts as QUIC when it
// holds at least 17 bytes and bytes 1..16 are a connection ID this side
// issued (`knownCID` answers; it may be empty for "none").
bool isQuicDatagram(std::span<const uint8_t> d, const std::function<bool(std::span<const uint8_t> dcid16)>& knownCID);

// A STUN message: at least 20 bytes, the first byte below 64, and the
// magic cookie in bytes 4..7.
bool isStunDatagram(std::span<const uint8_t> d);

// Where non-QUIC datagrams go. Each route runs on the caller's (reading)
// thread and must not block; an empty route drops what it would get.
struct PacketRoutes {
  // STUN messages (StunClient::deliver).
  std::function<void(std::span<const uint8_t>, const Endpoint& from)> stun;
  // Everything else: the authenticated probes of hole punching, once those
  // sessions exist; they check and drop what is not theirs.
  std::function<void(std::span<const uint8_t>, const Endpoint& from)> probe;
};

// Sorts one non-QUIC datagram: STUN first, then the probe route.
void handlePacket(std::span<const uint8_t> d, const Endpoint& from, const PacketRoutes& routes);

}  // namespace qlm
