/*
 * Turns the NAT class and port mapping state into the fixed texts shown to the user or sent to a
 * peer.
 */
#include "core/wan/net_facts.h"

namespace qlm {

std::string_view text(NatClass c) {
  switch (c) {
    case NatClass::open:
      return "open";
    case NatClass::easy:
      return "easy";
    case NatClass::hard:
      return "hard";
    case NatClass::unknown:
      return "unknown";
    case NatClass::none:
      // Leaving the switch without a default lets the compiler warn when an enumerator is added.
      break;
  }
  return "";
}

std::string_view text(PortMapState s) {
  switch (s) {
    case PortMapState::noGateway:
      return "no gateway";
    case PortMapState::noMapping:
      return "no port mapping on this router";
    case PortMapState::pcp:
      return "pcp";
    case PortMapState::natPmp:
      return "nat-pmp";
    case PortMapState::upnp:
      return "upnp";
    case PortMapState::doubleNat:
      return "double NAT";
    case PortMapState::notTried:
      break;
  }
  return "";
}

std::string PortMapStatus::text() const {
  // The qualification is needed because the member text() hides the free functions of that name.
  std::string t(qlm::text(state));
  if (state == PortMapState::doubleNat && !detail.empty()) t += " (" + detail + ")";
  return t;
}

}  // namespace qlm
