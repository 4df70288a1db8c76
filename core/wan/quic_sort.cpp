/*
 * Sorts datagrams by the top two bits of the first byte, and calls `issued` only when both are
 * clear and at least 17 bytes are there.
 */
#include "core/wan/quic_sort.h"

namespace qlm {

bool isQuicPacket(std::span<const uint8_t> d, const std::function<bool(std::span<const uint8_t>)>& issued) {
  if (d.empty()) return false;
  if (d[0] & 0xC0) return true;
  return d.size() >= 1 + kQuicCidLen && issued && issued(d.subspan(1, kQuicCidLen));
}

}  // namespace qlm
