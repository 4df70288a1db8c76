/*
 * Writes and reads PCP and NAT-PMP messages at fixed byte offsets, with multi-byte numbers in
 * big-endian order. The put and get helpers don't check bounds: builders size a zeroed buffer
 * first, and parsers test the reply's length before reading fields. Bytes a builder doesn't set
 * stay zero. The epochs the parsers return are meant for EpochWatch, the only state here, which
 * has no lock of its own.
 */
#include "core/wan/portmap_wire.h"

#include "core/base/error.h"
#include "core/base/text.h"

namespace qlm {

namespace {

// The high byte goes first: 5351 is 0x14E7, written as 14 E7.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

uint32_t get32(std::span<const uint8_t> b, size_t at) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would run
  // into the sign bit at 24.
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// An address as the 16 bytes PCP writes: IPv4 as ::ffff:a.b.c.d.
void put16Addr(std::vector<uint8_t>& b, size_t at, const IpAddr& ip) {
  // The first ten bytes are not written for IPv4, so the buffer must already be zero there.
  if (ip.v4) {
    b[at + 10] = 0xff;
    b[at + 11] = 0xff;
    for (int i = 0; i < 4; ++i) b[at + 12 + i] = ip.b[i];
  } else {
    for (int i = 0; i < 16; ++i) b[at + i] = ip.b[i];
  }
}

IpAddr get16Addr(std::span<const uint8_t> b, size_t at) {
  IpAddr ip;
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[at + i] == 0;
  mapped = mapped && b[at + 10] == 0xff && b[at + 11] == 0xff;
  if (mapped) {
    ip.v4 = true;
    for (int i = 0; i < 4; ++i) ip.b[i] = b[at + 12 + i];
  } else {
    for (int i = 0; i < 16; ++i) ip.b[i] = b[at + i];
  }
  return ip;
}

constexpr uint8_t kPcpVersion = 2;
constexpr uint8_t kPcpOpMap = 1;
constexpr size_t kPcpMapSize = 60;
constexpr uint8_t kNatpmpResponse = 128;

uint8_t natpmpOpcode(MapProto p) { return p == MapProto::udp ? 1 : 2; }

}  // namespace

const char* protoName(MapProto p) { return p == MapProto::udp ? "udp" : "tcp"; }

std::vector<uint8_t> pcpMapRequest(uint32_t lifetime, const IpAddr& local, const PcpNonce& nonce, MapProto proto,
                                   uint16_t intPort, uint16_t extPort) {
  std::vector<uint8_t> b(kPcpMapSize, 0);
  b[0] = kPcpVersion;
  b[1] = kPcpOpMap;
  put32(b, 4, lifetime);
  put16Addr(b, 8, local);
  for (size_t i = 0; i < nonce.size(); ++i) b[24 + i] = nonce[i];
  // The IANA protocol numbers: 6 is TCP, 17 is UDP.
  b[36] = proto == MapProto::tcp ? 6 : 17;
  put16(b, 40, intPort);
  // Only a suggestion: the router may grant another port, so the one in the reply counts.
  put16(b, 42, extPort);
  b[54] = 0xff;  // ::ffff:0.0.0.0, no preference
  b[55] = 0xff;
  return b;
}

Result<WireMapping> parsePcpMap(std::span<const uint8_t> reply, const PcpNonce& nonce) {
  // A reply carries the request's opcode with the top bit set, here 0x81. A router that knows only
  // NAT-PMP answers with version 0 and is refused here as well.
  if (reply.size() < kPcpMapSize || reply[0] != kPcpVersion || reply[1] != (0x80 | kPcpOpMap)) {
    return Error("pcp: not supported");
  }
  // Checked before the nonce, so a refusal is reported by its result code whatever nonce it
  // carries.
  if (reply[3] != 0) return Error(strf("pcp: result %d", reply[3]));
  for (size_t i = 0; i < nonce.size(); ++i) {
    if (reply[24 + i] != nonce[i]) return Error("pcp: nonce mismatch");
  }
  WireMapping m;
  m.lifetime = get32(reply, 4);
  m.epoch = get32(reply, 8);
  m.extPort = get16(reply, 42);
  m.extIP = get16Addr(reply, 44);
  return m;
}

std::vector<uint8_t> natpmpAddrRequest() { return {0, 0}; }

Result<NatpmpAddr> parseNatpmpAddr(std::span<const uint8_t> reply) {
  if (reply.size() < 12 || reply[0] != 0 || reply[1] != kNatpmpResponse || get16(reply, 2) != 0) {
    return Error("nat-pmp: not supported");
  }
  NatpmpAddr a;
  a.ip.v4 = true;
  for (int i = 0; i < 4; ++i) a.ip.b[i] = reply[8 + i];
  a.epoch = get32(reply, 4);
  return a;
}

std::vector<uint8_t> natpmpMapRequest(MapProto proto, uint16_t intPort, uint16_t extPort, uint32_t lifetime) {
  std::vector<uint8_t> b(12, 0);
  b[1] = natpmpOpcode(proto);
  put16(b, 4, intPort);
  put16(b, 6, extPort);
  put32(b, 8, lifetime);
  return b;
}

Result<WireMapping> parseNatpmpMap(std::span<const uint8_t> reply, MapProto proto) {
  // The opcode must be 129 for UDP and 130 for TCP, so an answer about the other protocol is not
  // mistaken for this one.
  if (reply.size() < 16 || reply[0] != 0 || reply[1] != kNatpmpResponse + natpmpOpcode(proto)) {
    return Error("nat-pmp: bad reply");
  }
  const uint16_t result = get16(reply, 2);
  if (result != 0) return Error(strf("nat-pmp: result %d", result));
  WireMapping m;
  m.epoch = get32(reply, 4);
  // Bytes 8 and 9 hold the internal port; the granted external port follows them.
  m.extPort = get16(reply, 10);
  m.lifetime = get32(reply, 12);
  return m;
}

bool EpochWatch::restarted(uint32_t epoch, int64_t nowSec) {
  bool lost = false;
  if (seen_) {
    // A clock that stands still or steps back counts as no time passed.
    const int64_t passed = nowSec > at_ ? nowSec - at_ : 0;
    // With epoch 1000 noted and 80 s passed, 1070 is expected, and anything under 1068 means a
    // restart. Signed 64-bit values keep the subtraction from wrapping when the epoch is near 0.
    const int64_t expected = static_cast<int64_t>(epoch_) + passed * 7 / 8;
    lost = static_cast<int64_t>(epoch) < expected - 2;
  }
  // The new epoch becomes the baseline even after a restart, so one restart is reported once. The
  // first answer has nothing to compare with and gives false.
  seen_ = true;
  epoch_ = epoch;
  at_ = nowSec;
  return lost;
}

}  // namespace qlm
