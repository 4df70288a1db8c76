// Which datagrams on the shared UDP socket belong to QUIC. Pure; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace qlm {

// The length of every connection ID this program issues (random bytes).
inline constexpr size_t kQuicCidLen = 16;

// Whether `d` goes to QUIC rather than to the STUN and probe handler: its
// first byte has bit 0x80 or bit 0x40 set, or, with both clear, bytes 1..16
// are a connection ID we issued (`issued`): a peer that greases the QUIC
// bit clears 0x40 on its short-header packets.
bool isQuicPacket(std::span<const uint8_t> d, const std::function<bool(std::span<const uint8_t>)>& issued);

}  // namespace qlm
