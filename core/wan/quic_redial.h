// Re-dialling a device's last QUIC address: a device that was linked over
// QUIC shortly before (its last link ended within 15 minutes) is likely
// still reachable where it was, through the NAT mappings that link opened.
// One of the connection manager's dialers (core/link/dialer.h), tried after
// the LAN and before hole punching.
#pragma once

#include <functional>
#include <string>

#include "core/base/net_addr.h"
#include "core/link/dialer.h"

namespace qlm {

// How long after a device's last link ended its QUIC address is worth a dial.
inline constexpr Duration kQuicRedialWithin = std::chrono::minutes(15);

class QuicRedialDialer final : public Dialer {
 public:
  struct Hooks {
    // The remote address of the device's last QUIC link ("" if none) and
    // when its last link ended (the epoch while a link is up or none ended).
    std::function<std::pair<std::string, Clock::time_point>(const std::string& id)> lastQUIC;
    // The rank of the device's current link (0: none, 2: relayed, 3: LAN or
    // direct).
    std::function<int(const std::string& id)> linkRank;
    // Dials QUIC to `to` expecting device `id`, by `deadline`; on success the
    // link is in the table.
    std::function<Status(const Endpoint& to, const std::string& id, Clock::time_point deadline)> dial;
  };

  // With `forceRelayOnly` it is never due; nor without a UDP socket (no hooks
  // are made then).
  QuicRedialDialer(Hooks hooks, bool forceRelayOnly) : hooks_(std::move(hooks)), forceRelayOnly_(forceRelayOnly) {}

  std::string_view kind() const override { return "quic-redial"; }
  int rank() const override { return 20; }
  bool due(const Device& device, Clock::time_point now) override;
  Status dial(const Device& device, Clock::time_point deadline) override;

 private:
  const Hooks hooks_;
  const bool forceRelayOnly_;
};

}  // namespace qlm
