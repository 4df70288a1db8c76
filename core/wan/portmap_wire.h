// The two router port-mapping protocols on UDP port 5351, as pure
// functions: PCP MAP (RFC 6887) and NAT-PMP (RFC 6886) requests, their
// replies read with every bound, and the epoch rule that tells a router
// that restarted (and so forgot every mapping) from one that did not.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/net_addr.h"
#include "core/base/result.h"

namespace qlm {

// The port both protocols listen on at the gateway.
inline constexpr uint16_t kPortMapServerPort = 5351;
// The lifetime asked for, in seconds (0 deletes).
inline constexpr uint32_t kPortMapLifetime = 7200;

enum class MapProto { udp, tcp };
// "udp" or "tcp".
const char* protoName(MapProto p);

using PcpNonce = std::array<uint8_t, 12>;

// What a router granted.
struct WireMapping {
  IpAddr extIP;  // PCP only; NAT-PMP gives it in the address reply
  uint16_t extPort = 0;
  uint32_t lifetime = 0;  // seconds
  uint32_t epoch = 0;     // the router's seconds since its state began
};

// The 60-byte PCP MAP request. `local` is this computer's address towards
// the gateway (written IPv4-mapped); the suggested external address is
// ::ffff:0.0.0.0.
std::vector<uint8_t> pcpMapRequest(uint32_t lifetime, const IpAddr& local, const PcpNonce& nonce, MapProto proto,
                                   uint16_t intPort, uint16_t extPort);
// A MAP reply: "pcp: not supported" (shorter than 60 bytes, another version
// or opcode), "pcp: result %d", "pcp: nonce mismatch".
Result<WireMapping> parsePcpMap(std::span<const uint8_t> reply, const PcpNonce& nonce);

// The NAT-PMP external address request (2 bytes).
std::vector<uint8_t> natpmpAddrRequest();
struct NatpmpAddr {
  IpAddr ip;
  uint32_t epoch = 0;
};
// Its reply: at least 12 bytes, version 0, opcode 128, result 0, else
// "nat-pmp: not supported".
Result<NatpmpAddr> parseNatpmpAddr(std::span<const uint8_t> reply);
// The 12-byte mapping request (lifetime 0 with external port 0 deletes).
std::vector<uint8_t> natpmpMapRequest(MapProto proto, uint16_t intPort, uint16_t extPort, uint32_t lifetime);
// Its reply: at least 16 bytes with opcode 128 + the request's, else
// "nat-pmp: bad reply"; a non-zero result gives "nat-pmp: result %d".
Result<WireMapping> parseNatpmpMap(std::span<const uint8_t> reply, MapProto proto);

// The epoch a router reports with every answer (RFC 6886 3.6, RFC 6887
// 8.5). A router whose epoch is lower than the last one plus 7/8 of the
// time passed since, less 2 seconds, lost its state: every mapping made
// there must be made again.
class EpochWatch {
 public:
  // Notes an answer's epoch at `nowSec` (seconds on a monotonic clock);
  // true when it shows that the router restarted since the last answer.
  bool restarted(uint32_t epoch, int64_t nowSec);

 private:
  bool seen_ = false;
  uint32_t epoch_ = 0;
  int64_t at_ = 0;
};

}  // namespace qlm
