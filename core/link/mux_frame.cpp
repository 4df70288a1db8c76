/*
 * Converts a frame header to and from twelve bytes, multi-byte fields big-endian; both functions
 * must keep the same offsets.
 */
#include "core/link/mux_frame.h"

namespace qlm {

std::array<uint8_t, kMuxHeaderSize> encodeMuxHeader(const MuxHeader& h) {
  return {h.version,
          h.type,
          static_cast<uint8_t>(h.flags >> 8),
          static_cast<uint8_t>(h.flags),
          static_cast<uint8_t>(h.streamID >> 24),
          static_cast<uint8_t>(h.streamID >> 16),
          static_cast<uint8_t>(h.streamID >> 8),
          static_cast<uint8_t>(h.streamID),
          static_cast<uint8_t>(h.length >> 24),
          static_cast<uint8_t>(h.length >> 16),
          static_cast<uint8_t>(h.length >> 8),
          static_cast<uint8_t>(h.length)};
}

// Checks no field: version, type and length come back as received.
MuxHeader decodeMuxHeader(std::span<const uint8_t, kMuxHeaderSize> b) {
  auto u32 = [&](size_t i) {
    // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a signed
    // int.
    return (uint32_t{b[i]} << 24) | (uint32_t{b[i + 1]} << 16) | (uint32_t{b[i + 2]} << 8) | uint32_t{b[i + 3]};
  };
  MuxHeader h;
  h.version = b[0];
  h.type = b[1];
  // Bytes 0x01, 0x02 give 0x0102.
  h.flags = static_cast<uint16_t>((b[2] << 8) | b[3]);
  h.streamID = u32(4);
  h.length = u32(8);
  return h;
}

}  // namespace qlm
