// The port mapper's rules that need no network: which external address a
// router may report for a mapping to be worth anything, and when the next
// pass is due.
#pragma once

#include <chrono>
#include <optional>

#include "core/base/net_addr.h"

namespace qlm {

using WallClock = std::chrono::system_clock;

// Not usable: missing, unspecified, loopback, private (10/8, 172.16/12,
// 192.168/16, fc00::/7), link-local, or carrier-grade NAT (100.64.0.0/10).
// A router that reports such an address sits behind another NAT.
bool usableExternal(const std::optional<IpAddr>& ip);

// With no mapping held the next pass comes after this.
inline constexpr std::chrono::seconds kPortMapIdlePass{300};
inline constexpr std::chrono::seconds kPortMapMinPass{30};
inline constexpr std::chrono::seconds kPortMapMaxPass{1200};

// The wait before the next pass: half the time left until the earliest
// expiry of the held mappings, at most 20 minutes; 5 minutes with none
// held; never under 30 seconds.
std::chrono::seconds nextPassDelay(WallClock::time_point now, std::optional<WallClock::time_point> earliestExpiry);

}  // namespace qlm
