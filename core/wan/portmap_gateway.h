// Where port-mapping requests go: the IPv4 default gateway from the
// kernel's routing table, this computer's address towards it, and one
// request/reply exchange with it on UDP (the bounded retries of PCP and
// NAT-PMP). Mapping requests only ever go to the gateway named here, so
// tests inject theirs instead of calling defaultGateway.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/base/sync.h"

namespace qlm {

// The gateway of the first default route (destination and mask both
// "00000000") in the text of /proc/net/route; lines with fewer than 8
// fields, a gateway that is not 8 hex digits, or 0.0.0.0 are skipped.
// Pure.
std::optional<IpAddr> parseRouteTable(std::string_view text);

// parseRouteTable of /proc/net/route (read up to 1 MiB); none without the
// file. IPv4 only: the mapping protocols are asked over IPv4.
std::optional<IpAddr> defaultGateway();

// The local IPv4 address a UDP socket "connected" to gw:port takes (no
// datagram is sent); none when there is no route.
std::optional<IpAddr> localIPToward(const IpAddr& gw, uint16_t port);

// Sends `request` to `server` and waits for the first datagram back (read
// into 1100 bytes), up to three times with waits of 250 ms, 500 ms and
// 1 s: at most 1.75 s. "no reply" after the third wait; a receive error
// other than a time-out at once; kErrClosed as soon as `stop` fires.
Result<std::vector<uint8_t>> exchange(const Endpoint& server, std::span<const uint8_t> request,
                                      const StopSignal* stop = nullptr);

}  // namespace qlm
