/*
 * Judges the external address a router reports and turns the nearest expiry into a wait, from the
 * arguments alone.
 */
#include "core/wan/portmap_rules.h"

#include <algorithm>

namespace qlm {

bool usableExternal(const std::optional<IpAddr>& ip) {
  if (!ip) return false;
  const auto& b = ip->b;
  if (ip->v4) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    // The mask keeps the second octet's top two bits: 64 to 127 give 64, while 128 gives 128 and
    // passes.
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;  // 100.64.0.0/10
  } else if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) {
    return false;
  }
  // Loopback, private and link-local.
  return !isLAN(*ip);
}

std::chrono::seconds nextPassDelay(WallClock::time_point now, std::optional<WallClock::time_point> earliestExpiry) {
  if (!earliestExpiry) return kPortMapIdlePass;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*earliestExpiry - now);
  // With 7200 s left the half, 3600, is cut to 1200; a lapsed mapping gives a negative value,
  // raised to 30.
  return std::clamp(left / 2, kPortMapMinPass, kPortMapMaxPass);
}

}  // namespace qlm
