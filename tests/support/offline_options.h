// App options for tests that start the core in-process: every listener on
// a port the system picks, and nothing sent beyond this computer (no LAN
// beacons, no UDP socket, no STUN, no port mapping). Tests and benchmarks
// build their options only from these; offline_lint.py (CTest
// offline_options_lint) refuses default-built ones.
#pragma once

#include <vector>

#include "core/app/app.h"

namespace qlm::testing {

// Engine options of the same kind, with the LAN listener on loopback only
// (the engine's tests link engines to each other through it).
inline EngineOptions offlineEngineOptions() {
  EngineOptions o;
  o.AnyPorts = true;
  o.LANHost = "127.0.0.1";
  o.NoLANBeacons = true;
  o.UDPPort = -1;
  o.STUNServers = std::vector<std::string>{};
  o.NoPortMap = true;
  return o;
}

inline AppOptions offlineOptions() {
  AppOptions o;
  o.Core = offlineEngineOptions();
  o.Core.LANHost = "";
  return o;
}

}  // namespace qlm::testing
