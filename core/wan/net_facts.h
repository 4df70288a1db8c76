// The network facts of this computer that the snapshot shows: the NAT
// class of the UDP socket and what the router port mapper achieved.
#pragma once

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

}  // namespace qlm
