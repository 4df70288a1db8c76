/*
 * Tells the kinds of datagram on one socket apart by their leading bytes alone, and hands a
 * non-QUIC one to at most one route.
 */
#include "core/wan/demux.h"

#include "core/wan/stun.h"

namespace qlm {

bool isQuicDatagram(std::span<const uint8_t> d, const std::function<bool(std::span<const uint8_t> dcid16)>& knownCID) {
  if (d.empty()) return false;
  if ((d[0] & 0xc0) != 0) return true;
  // The size check stands before subspan, which is undefined past the end: 16 bytes are refused,
  // 17 reach knownCID.
  return d.size() >= 1 + kIssuedCIDLength && knownCID && knownCID(d.subspan(1, kIssuedCIDLength));
}

bool isStunDatagram(std::span<const uint8_t> d) {
  return d.size() >= kStunHeaderSize && d[0] < 64 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xa4 && d[7] == 0x42;
}

void handlePacket(std::span<const uint8_t> d, const Endpoint& from, const PacketRoutes& routes) {
  if (isStunDatagram(d)) {
    if (routes.stun) routes.stun(d, from);
    return;  // nothing else is done with a STUN message
  }
  if (routes.probe) routes.probe(d, from);
}

}  // namespace qlm
