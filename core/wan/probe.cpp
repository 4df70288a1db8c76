/*
 * Builds, parses and authenticates the punching datagrams. makeProbe and checkMAC both sign the
 * bytes that header produces, so a received probe is verified by rebuilding its signed part from
 * the parsed fields. parseProbe settles only the layout, so a caller needs checkMAC before relying
 * on the contents.
 */
#include "core/wan/probe.h"

#include <algorithm>

#include "core/base/crypto.h"

namespace qlm {

namespace {

constexpr uint8_t kMagic[4] = {0x1e, 'Q', 'L', 'M'};

Bytes header(uint8_t kind, std::string_view id, const SessionID& sid) {
  Bytes b;
  b.reserve(kProbeMinSize + id.size());
  b.insert(b.end(), std::begin(kMagic), std::end(kMagic));
  b.push_back(kind);
  b.insert(b.end(), sid.begin(), sid.end());
  // The length has one byte, so callers keep the ID within kProbeMaxIDLength.
  b.push_back(static_cast<uint8_t>(id.size()));
  b.insert(b.end(), id.begin(), id.end());
  return b;
}

ProbeMac macOf(std::span<const uint8_t> key, std::span<const uint8_t> signedPart) {
  const Sha256Digest full = hmacSha256(key, signedPart);
  ProbeMac m;
  std::copy_n(full.begin(), m.size(), m.begin());
  return m;
}

}  // namespace

Bytes makeProbe(uint8_t kind, std::string_view self, std::span<const uint8_t> key, const SessionID& sid) {
  Bytes b = header(kind, self.substr(0, kProbeMaxIDLength), sid);
  const ProbeMac m = macOf(key, b);
  b.insert(b.end(), m.begin(), m.end());
  return b;
}

std::optional<Probe> parseProbe(std::span<const uint8_t> d) {
  // The size test comes first: it keeps the magic comparison and d[13] within the datagram.
  if (d.size() < kProbeMinSize || !std::equal(std::begin(kMagic), std::end(kMagic), d.begin())) return std::nullopt;
  const size_t n = d[13];
  // With N = 10 exactly 40 bytes are accepted. Trailing bytes are refused because the MAC would
  // not cover them.
  if (n > kProbeMaxIDLength || d.size() != kProbeMinSize + n) return std::nullopt;
  Probe p;
  p.kind = d[4];
  std::copy_n(d.begin() + 5, p.sid.size(), p.sid.begin());
  p.from.assign(reinterpret_cast<const char*>(d.data()) + kProbeHeaderSize, n);
  std::copy_n(d.begin() + kProbeHeaderSize + n, kProbeMacSize, p.mac.begin());
  return p;
}

bool checkMAC(std::span<const uint8_t> key, const Probe& p) {
  // A Probe need not come from parseProbe, and an ID over 255 bytes would wrap the length byte in
  // header.
  if (p.from.size() > kProbeMaxIDLength) return false;
  const ProbeMac want = macOf(key, header(p.kind, p.from, p.sid));
  return constantTimeEqual(want, p.mac);
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // volatile makes every read and write of `diff` happen, so the loop can't be cut short once a
  // difference is found.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace qlm
