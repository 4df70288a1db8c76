// The Account page's view model.
#include "app/linux/account_view.h"

#include <gtest/gtest.h>

namespace qlm::ui {
namespace {

// The who text falls back to "Signed in" in two situations, an empty optional and an account whose
// display text is empty, so a caller need not tell them apart.
TEST(AccountView, WhoAndHow) {
  struct {
    std::optional<Account> account;
    const char* who;
    // An empty string is expected both without an account and for "github", a provider that has no
    // wording here. In that last row the display text "ann" is still shown.
    const char* provider;
  } cases[] = {
      {std::nullopt, "Signed in", ""},
      {Account{"a", "email", "", true}, "Signed in", "Signed in with email"},  // no display text
      {Account{"a", "google", "Ann Lee", false}, "Ann Lee", "Signed in with Google"},
      {Account{"a", "apple", "ann@icloud.example", false}, "ann@icloud.example", "Signed in with Apple"},
      {Account{"a", "microsoft", "ann", false}, "ann", "Signed in with Microsoft"},
      {Account{"a", "github", "ann", false}, "ann", ""},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.account = c.account;
    AccountView v = accountView(s);
    EXPECT_EQ(v.who, c.who);
    EXPECT_EQ(v.provider, c.provider);
  }
}

// The title follows an order of precedence. No connection to the service wins over the network: an
// open NAT with a PCP mapping still reads "Offline". Once connected, a UPnP mapping makes even a
// hard NAT "Reachable directly", while easy and open NATs need no mapping.
TEST(AccountView, ServiceAndReachability) {
  struct {
    bool connected;
    // A non-empty error is put in parentheses after "Not connected"; an empty one leaves no empty
    // parentheses behind.
    const char* error;
    NatClass nat;
    PortMapState portMap;
    const char* service;
    const char* title;
  } cases[] = {
      {true, "", NatClass::hard, PortMapState::upnp, "Connected", "Reachable directly"},
      {true, "", NatClass::easy, PortMapState::notTried, "Connected", "Reachable directly"},
      {true, "", NatClass::open, PortMapState::noGateway, "Connected", "Reachable directly"},
      {true, "", NatClass::hard, PortMapState::noGateway, "Connected", "Behind a strict router"},
      {true, "", NatClass::unknown, PortMapState::doubleNat, "Connected", "Behind a strict router"},
      {true, "", NatClass::none, PortMapState::notTried, "Connected", "Behind a strict router"},
      {false, "dial tcp: connection refused", NatClass::open, PortMapState::pcp,
       "Not connected (dial tcp: connection refused)", "Offline"},
      {false, "", NatClass::easy, PortMapState::notTried, "Not connected", "Offline"},
  };
  for (const auto& c : cases) {
    Snapshot s;
    // The braces fill the members by position, so the connected flag has to come before the error
    // text.
    s.ServiceState = {c.connected, c.error};
    s.Network.NAT = c.nat;
    s.Network.PortMap = c.portMap;
    AccountView v = accountView(s);
    EXPECT_EQ(v.service, c.service) << text(c.nat) << "/" << text(c.portMap);
    EXPECT_EQ(v.netTitle, c.title) << text(c.nat) << "/" << text(c.portMap);
  }
}

TEST(AccountView, RouterPortMappingPortsAndID) {
  // The second argument adds the NAT64 sentence after the router text, whatever that text is: it
  // follows both the hard and the unknown wording below.
  EXPECT_EQ(routerText(NatClass::easy, false),
            "Keeps the same public port for each connection, so direct connections usually work.");
  EXPECT_EQ(routerText(NatClass::hard, true),
            "Changes the public port for each connection. Direct connections take longer and may need another of "
            "your computers to pass traffic along. IPv6-only network with NAT64.");
  EXPECT_EQ(routerText(NatClass::open, false), "No address translation: other computers can reach this one directly.");
  // NatClass::none and NatClass::unknown share this wording, though the page's title counts both
  // as a strict router.
  EXPECT_EQ(routerText(NatClass::none, false), "Not measured yet.");
  EXPECT_EQ(routerText(NatClass::unknown, true), "Not measured yet. IPv6-only network with NAT64.");

  // The detail shows up only in parentheses, as in the double NAT row; the rows with an empty
  // detail end in a plain full stop.
  const struct {
    PortMapState state;
    const char* detail;
    const char* want;
  } maps[] = {
      {PortMapState::notTried, "", "Not tried yet."},
      {PortMapState::pcp, "", "The router forwards a port to this computer (PCP)."},
      {PortMapState::natPmp, "", "The router forwards a port to this computer (NAT-PMP)."},
      {PortMapState::upnp, "", "The router forwards a port to this computer (UPNP)."},
      {PortMapState::noGateway, "", "No gateway."},
      {PortMapState::noMapping, "", "No port mapping on this router."},
      {PortMapState::doubleNat, "upnp gave 10.0.0.1", "Double NAT (upnp gave 10.0.0.1)."},
  };
  for (const auto& m : maps) {
    NetworkInfo n;
    n.PortMap = m.state;
    n.PortMapDetail = m.detail;
    EXPECT_EQ(portMapText(n), m.want) << text(m.state);
  }

  // Only open sockets are shown as ports.
  const struct {
    // Zero stands for a socket that is not open. The comma appears only when both numbers are set,
    // and two zeros give "None" rather than an empty text.
    int udp, tcp;
    const char* want;
  } ports[] = {
      {47782, 47781, "UDP 47782, TCP 47781"},
      {0, 47781, "TCP 47781"},  // no UDP socket
      {47782, 0, "UDP 47782"},
      {0, 0, "None"},
  };
  for (const auto& p : ports) {
    Snapshot s;
    s.Network.UDPPort = p.udp;
    s.Network.TCPPort = p.tcp;
    s.DeviceID = "abcdefghijklmnop";
    AccountView v = accountView(s);
    EXPECT_EQ(v.ports, p.want) << p.udp << "/" << p.tcp;
    EXPECT_EQ(v.deviceId, "abcdefghijklmnop");
  }
}

// The calls build on each other: take() compares with the name kept by the call before, so
// reordering them changes the expected results.
TEST(AccountView, SavedNameTakesOnlyChanges) {
  SavedName n;
  EXPECT_TRUE(n.take("desk"));
  EXPECT_FALSE(n.take("desk"));  // the same name again leaves the row alone
  EXPECT_TRUE(n.take("office"));
  EXPECT_EQ(n.saved(), "office");
}

}  // namespace
}  // namespace qlm::ui
