// The network facts of this computer that the snapshot shows: the NAT
// class of the UDP socket and what the router port mapper achieved.
#pragma once

#include <string>
#include <string_view>

namespace qlm {

// The NAT classification of the UDP socket; none before the first one.
enum class NatClass { none, open, easy, hard, unknown };
// "" for none, else "open", "easy", "hard", "unknown".
std::string_view text(NatClass c);

// What the router port mapper last achieved; notTried before its first pass.
enum class PortMapState { notTried, noGateway, noMapping, pcp, natPmp, upnp, doubleNat };
// "", "no gateway", "no port mapping on this router", "pcp", "nat-pmp",
// "upnp", "double NAT".
std::string_view text(PortMapState s);

// The status the snapshot shows: its state, and for a double NAT what gave
// it away ("upnp gave 10.0.0.1", "router says 10.0.0.1, STUN sees ...").
struct PortMapStatus {
  PortMapState state = PortMapState::notTried;
  std::string detail;
  // The status text: "pcp", "no gateway", "double NAT (upnp gave 10.0.0.1)".
  std::string text() const;
  bool operator==(const PortMapStatus&) const = default;
};

}  // namespace qlm
