/*
 * Turns a snapshot into the texts of the Account page. accountView fills in the whole set, using
 * the smaller functions for the router, port mapping and port lines. The headline is worked out
 * from the same values, so it agrees with the rows below it.
 */
#include "app/linux/account_view.h"

#include "core/base/text.h"

namespace qlm::ui {

namespace {
// These are the states in which a mapping protocol succeeded. Both the sentence and the headline
// depend on this test, so a new successful state belongs here.
bool mapped(PortMapState portMap) {
  return portMap == PortMapState::pcp || portMap == PortMapState::natPmp || portMap == PortMapState::upnp;
}
}  // namespace

std::string routerText(NatClass nat, bool nat64) {
  std::string t;
  if (nat == NatClass::easy) {
    t = "Keeps the same public port for each connection, so direct connections usually work.";
  } else if (nat == NatClass::hard) {
    t = "Changes the public port for each connection. Direct connections take longer and may need another of "
        "your computers to pass traffic along.";
  } else if (nat == NatClass::open) {
    t = "No address translation: other computers can reach this one directly.";
  } else {
    t = "Not measured yet.";
  }
  // The note starts with a space because it follows a finished sentence.
  if (nat64) t += " IPv6-only network with NAT64.";
  return t;
}

std::string portMapText(const NetworkInfo& n) {
  if (n.PortMap == PortMapState::notTried) return "Not tried yet.";
  const std::string portMap = n.portMapStatus();
  if (mapped(n.PortMap)) {
    std::string upper = portMap;
    // Only a to z change, whatever the locale: "nat-pmp" would become "NAT-PMP", its hyphen
    // untouched.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return "The router forwards a port to this computer (" + upper + ").";
  }
  std::string t = portMap;
  // On an empty string t[0] is the null character, which fails the range test.
  if (t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return t + ".";
}

std::string portsText(int udpPort, int tcpPort) {
  // A port of 0 is a socket that is not open: it is left out, not shown
  // as if it were a port.
  std::string t;
  if (udpPort > 0) t = strf("UDP %d", udpPort);
  // The comma depends on what is already there: ports 0 and 47781 give "TCP 47781" with no comma
  // in front.
  if (tcpPort > 0) t += strf("%sTCP %d", t.empty() ? "" : ", ", tcpPort);
  return t.empty() ? "None" : t;
}

AccountView accountView(const Snapshot& s) {
  AccountView v;
  v.who = s.account && !s.account->Display.empty() ? s.account->Display : "Signed in";
  std::string provider = s.account ? s.account->SignInProvider : "";
  if (provider == "google") {
    v.provider = "Signed in with Google";
  } else if (provider == "apple") {
    v.provider = "Signed in with Apple";
  } else if (provider == "microsoft") {
    v.provider = "Signed in with Microsoft";
  } else if (provider == "email") {
    v.provider = "Signed in with email";
  }
  // Being connected is tested first, so an error left from earlier is not shown then.
  if (s.ServiceState.Connected) {
    v.service = "Connected";
  } else if (!s.ServiceState.LastError.empty()) {
    v.service = "Not connected (" + s.ServiceState.LastError + ")";
  } else {
    v.service = "Not connected";
  }
  v.router = routerText(s.Network.NAT, s.Network.NAT64);
  v.portMap = portMapText(s.Network);
  v.ports = portsText(s.Network.UDPPort, s.Network.TCPPort);
  v.deviceId = s.DeviceID;
  // The order matters: without the service the title is "Offline" whatever the router does. After
  // that a port mapping outweighs the router type, so a hard NAT with UPnP still counts as
  // reachable directly.
  if (!s.ServiceState.Connected) {
    v.netTitle = "Offline";
  } else if (s.Network.NAT == NatClass::open || s.Network.NAT == NatClass::easy || mapped(s.Network.PortMap)) {
    v.netTitle = "Reachable directly";
  } else {
    v.netTitle = "Behind a strict router";
  }
  return v;
}

}  // namespace qlm::ui
