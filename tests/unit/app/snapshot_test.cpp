// The snapshot's JSON form keeps the texts front ends and scripts read:
// every device state, NAT class and port-mapper status.
#include "core/app/snapshot.h"

#include <gtest/gtest.h>

#include "core/base/json.h"

namespace qlm {
namespace {

// Device states are checked together in one snapshot, where list order ties each JSON entry to its
// table row; NAT classes and port-mapper states get a fresh snapshot per row, because each is a
// single value under "network".
TEST(SnapshotJson, DeviceStatesAndNetworkValuesKeepTheirTexts) {
  const std::pair<DeviceState, const char*> states[] = {
      {DeviceState::thisComputer, "this"}, {DeviceState::lan, "lan"},         {DeviceState::direct, "direct"},
      {DeviceState::relay, "relay"},       {DeviceState::waiting, "waiting"}, {DeviceState::connecting, "connecting"},
      {DeviceState::offline, "offline"},
  };
  Snapshot s;
  for (const auto& [state, want] : states) {
    PeerStatus p;
    // The ID is only a filler here; the comparison below goes by position.
    p.ID = want;
    p.Reach = state;
    s.Devices.push_back(p);
  }
  Json j = parseJson(s.toJson()).value();
  // Stops the test on a count mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(j["devices"].size(), std::size(states));
  for (size_t i = 0; i < std::size(states); ++i) EXPECT_EQ(j["devices"][i]["state"], states[i].second);
  // Nothing measured and nothing tried: both keys are left out.
  EXPECT_FALSE(j["network"].contains("nat"));
  EXPECT_FALSE(j["network"].contains("port_map"));

  const std::pair<NatClass, const char*> nats[] = {
      {NatClass::open, "open"}, {NatClass::easy, "easy"}, {NatClass::hard, "hard"}, {NatClass::unknown, "unknown"}};
  // An unknown class that was set is still written as "unknown", unlike the unset one above, whose
  // key is missing.
  for (const auto& [nat, want] : nats) {
    Snapshot n;
    n.Network.NAT = nat;
    EXPECT_EQ(parseJson(n.toJson()).value()["network"]["nat"], want);
  }

  const struct {
    PortMapState state;
    const char* detail;
    const char* want;
  } maps[] = {
      {PortMapState::noGateway, "", "no gateway"},
      {PortMapState::noMapping, "", "no port mapping on this router"},
      {PortMapState::pcp, "", "pcp"},
      {PortMapState::natPmp, "", "nat-pmp"},
      {PortMapState::upnp, "", "upnp"},
      {PortMapState::doubleNat, "pcp gave 10.0.0.1", "double NAT (pcp gave 10.0.0.1)"},
      {PortMapState::doubleNat, "router says 10.0.0.1, STUN sees 203.0.113.7",
       "double NAT (router says 10.0.0.1, STUN sees 203.0.113.7)"},
  };
  for (const auto& m : maps) {
    Snapshot n;
    n.Network.PortMap = m.state;
    n.Network.PortMapDetail = m.detail;
    EXPECT_EQ(parseJson(n.toJson()).value()["network"]["port_map"], m.want);
  }
}

}  // namespace
}  // namespace qlm
