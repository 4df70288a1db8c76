// The address candidates this computer offers a peer for hole punching:
// its interface addresses with the UDP port ("host", "v6") and the LAN TCP
// port ("tcp"), the public addresses STUN servers saw ("srflx"), the router
// port mappings ("map", "tcpmap") and, behind a "hard" NAT whose ports
// climb by a small step, the ports it will likely hand out next ("pred").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/net_addr.h"
#include "core/base/sync.h"
#include "core/wan/nat_info.h"
#include "core/wan/nat_probe.h"

namespace qlm {

struct Cand {
  std::string addr;  // "ip:port", an IPv6 address in square brackets
  std::string type;  // "host", "v6", "srflx", "map", "pred", "tcp", "tcpmap"
  bool operator==(const Cand&) const = default;
};

// Port predictions behind a "hard" NAT: this many, for a step of 1 to 16.
inline constexpr int kPredictions = 12;
inline constexpr int kMaxPredictStep = 16;

struct GatherInput {
  std::vector<IpAddr> interfaceAddrs;  // in the order the system lists them
  uint16_t udpPort = 0;
  std::optional<uint16_t> tcpPort;  // the LAN TCP listener's, when it exists
  NatInfo nat;
  std::optional<Endpoint> mappedUDP;  // the port mapper's external addresses
  std::optional<Endpoint> mappedTCP;
};

// The candidates, in this order: per interface address (loopback,
// link-local and multicast skipped) the UDP one and the TCP one; "srflx";
// "map" and "tcpmap"; "pred". A candidate equal in address and type to an
// earlier one is left out. Pure.
std::vector<Cand> gatherCands(const GatherInput& in);

struct Gathered {
  std::vector<Cand> cands;
  NatInfo nat;
};

// Reads the interfaces and classifies the NAT (under `deadline`), then
// gatherCands.
Gathered gather(Clock::time_point deadline, NatProbe& probe, uint16_t udpPort, std::optional<uint16_t> tcpPort,
                std::optional<Endpoint> mappedUDP = std::nullopt, std::optional<Endpoint> mappedTCP = std::nullopt);

}  // namespace qlm
