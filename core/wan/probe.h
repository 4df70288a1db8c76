// The probes of hole punching: small datagrams that each side sends from
// its UDP socket towards the other's candidates. Layout (30 + N bytes):
//   0   4  0x1E "QLM"
//   4   1  kind: 1 request, 2 reply
//   5   8  session ID
//   13  1  N, the length of the sender's device ID (at most 64)
//   14  N  the sender's device ID (ASCII)
//   14+N 16 the first 16 bytes of HMAC-SHA256, keyed with the session key,
//          over bytes 0 .. 13+N
// A datagram is a probe only with the magic, N of at most 64 and a length of
// exactly 30 + N. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/codec.h"

namespace qlm {

inline constexpr size_t kProbeHeaderSize = 14;  // magic, kind, session ID, N
inline constexpr size_t kProbeMacSize = 16;
inline constexpr size_t kProbeMinSize = kProbeHeaderSize + kProbeMacSize;
inline constexpr size_t kProbeMaxIDLength = 64;

inline constexpr uint8_t kProbeRequest = 1;
inline constexpr uint8_t kProbeReply = 2;

using SessionID = std::array<uint8_t, 8>;
using ProbeMac = std::array<uint8_t, kProbeMacSize>;

struct Probe {
  uint8_t kind = 0;  // not judged by the parser: any value parses
  SessionID sid{};
  std::string from;  // the sender's device ID as written
  ProbeMac mac{};
  bool operator==(const Probe&) const = default;
};

// A probe of `kind` from device `self` (at most 64 bytes; a longer ID is
// cut) for session `sid`, authenticated with `key`.
Bytes makeProbe(uint8_t kind, std::string_view self, std::span<const uint8_t> key, const SessionID& sid);

// The probe in `d`, or none when `d` is not one by the layout rule. The MAC
// is not checked here.
std::optional<Probe> parseProbe(std::span<const uint8_t> d);

// Whether the probe's MAC is the one `key` gives over its header, compared
// in constant time.
bool checkMAC(std::span<const uint8_t> key, const Probe& p);

// Compares two byte strings of equal length without an early exit; false
// for different lengths.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace qlm
