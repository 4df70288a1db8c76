// App options for tests that start the core in-process: every listener on
// a port the system picks, and nothing sent beyond this computer (no LAN
// beacons, no UDP socket, no STUN, no port mapping).
#pragma once

#include <vector>

#include "core/app/app.h"

namespace qlm::testing {

inline AppOptions offlineOptions() {
  AppOptions o;
  o.Engine.AnyPorts = true;
  o.Engine.NoLANBeacons = true;
  o.Engine.UDPPort = -1;
  o.Engine.STUNServers = std::vector<std::string>{};
  o.Engine.NoPortMap = true;
  return o;
}

}  // namespace qlm::testing
