// Relaying as the connection manager's last way to a device (core/link/
// dialer.h): after the LAN, the QUIC re-dial and hole punching, each link
// whose peer offers to relay to the device is asked in turn. Never tried
// for a device already linked through a relay (relays are not stacked), nor
// when this computer dials no relayed links (NoPeerRelay).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/link/dialer.h"
#include "core/link/link.h"

namespace qlm {

class RelayDialer final : public Dialer {
 public:
  struct Hooks {
    // The links through which the device may be reached (relayCandidates).
    std::function<std::vector<std::shared_ptr<Link>>(const std::string& id)> candidates;
    // Asks the peer of `relay` to relay to device `id` (dialViaRelay).
    std::function<Status(Link& relay, const std::string& id)> dial;
    // The rank of the device's current link (0: none, 2: relayed, 3: LAN or
    // direct).
    std::function<int(const std::string& id)> linkRank;
    // The name of a device, for log lines.
    std::function<std::string(const std::string& id)> deviceName;
  };

  // With `noPeerRelay` it is never due.
  RelayDialer(Hooks hooks, bool noPeerRelay) : hooks_(std::move(hooks)), noPeerRelay_(noPeerRelay) {}

  std::string_view kind() const override { return "relay"; }
  int rank() const override { return 40; }
  bool relays() const override { return true; }
  bool due(const Device& device, Clock::time_point now) override;
  // Each failed candidate is logged; the last failure is the result. The
  // candidates' own time limits apply rather than `deadline`.
  Status dial(const Device& device, Clock::time_point deadline) override;

 private:
  const Hooks hooks_;
  const bool noPeerRelay_;
};

}  // namespace qlm
