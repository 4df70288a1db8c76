// The frame header of the stream multiplexer that runs over every TCP and
// relayed link. A public wire format: 12 bytes, numbers big-endian.
//
//   byte 0      version, always 0
//   byte 1      type: 0 data, 1 window update, 2 ping, 3 go away
//   bytes 2-3   flags: 1 open (ping: request), 2 acknowledge (ping: answer),
//               4 half-close, 8 reset
//   bytes 4-7   stream id (0 for ping and go away); the TLS client numbers
//               its streams 1, 3, 5, ..., the TLS server 2, 4, 6, ...
//   bytes 8-11  length: data bytes that follow (data), bytes added to the
//               sender's window (window update), an opaque value echoed
//               in the answer (ping), or a code (go away)
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qlm {

inline constexpr size_t kMuxHeaderSize = 12;
inline constexpr uint8_t kMuxVersion = 0;

enum MuxType : uint8_t {
  kMuxData = 0,
  kMuxWindowUpdate = 1,
  kMuxPing = 2,
  kMuxGoAway = 3,
};

enum MuxFlag : uint16_t {
  kMuxSyn = 1,
  kMuxAck = 2,
  kMuxFin = 4,
  kMuxRst = 8,
};

enum MuxGoAwayCode : uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtocolError = 1,
  kGoAwayInternalError = 2,
};

struct MuxHeader {
  uint8_t version = kMuxVersion;
  uint8_t type = kMuxData;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;
  bool operator==(const MuxHeader&) const = default;
};

// A version-0 header with these fields.
inline MuxHeader muxHeader(uint8_t type, uint16_t flags, uint32_t streamID, uint32_t length) {
  MuxHeader h;
  h.type = type;
  h.flags = flags;
  h.streamID = streamID;
  h.length = length;
  return h;
}

std::array<uint8_t, kMuxHeaderSize> encodeMuxHeader(const MuxHeader& h);
MuxHeader decodeMuxHeader(std::span<const uint8_t, kMuxHeaderSize> b);

}  // namespace qlm
