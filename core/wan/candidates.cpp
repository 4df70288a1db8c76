/*
 * Builds the candidate list a peer will receive. gather collects the interface addresses and the
 * NAT description, then passes them to gatherCands, which appends through CandList so that the
 * order of insertion survives and repeats are dropped.
 */
#include "core/wan/candidates.h"

#include <algorithm>

#include "core/wan/interfaces.h"

namespace qlm {

namespace {

// The masks cover whole ranges: IPv4 224 to 239 in the first byte, and IPv6 fe80::/10.
bool skipped(const IpAddr& ip) {
  const auto& b = ip.b;
  if (ip.v4) {
    return b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] & 0xf0) == 224;
  }
  static const std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoop || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;
}

struct CandList {
  std::vector<Cand> list;
  void add(std::string addr, const char* type) {
    Cand c{std::move(addr), type};
    // Compares address and type together, so one address can appear as both "host" and "srflx".
    if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(std::move(c));
  }
};

}  // namespace

std::vector<Cand> gatherCands(const GatherInput& in) {
  CandList out;
  for (const IpAddr& ip : in.interfaceAddrs) {
    if (skipped(ip)) continue;
    out.add(joinHostPort(ip.text(), in.udpPort), ip.v4 ? "host" : "v6");
    if (in.tcpPort) out.add(joinHostPort(ip.text(), *in.tcpPort), "tcp");
  }
  for (const std::string& s : in.nat.srflx) out.add(s, "srflx");
  if (in.mappedUDP) out.add(in.mappedUDP->text(), "map");
  if (in.mappedTCP) out.add(in.mappedTCP->text(), "tcpmap");

  const auto& ports = in.nat.ports;
  if (in.nat.kind == NatClass::hard && ports.size() >= 2 && !in.nat.public4.empty()) {
    const int last = ports.back();
    // Ports ending in 40000, 40002 give step 2 and predictions 40004 to 40026. A falling or
    // repeated port gives a step below 1 and no prediction.
    const int step = last - ports[ports.size() - 2];
    if (step >= 1 && step <= kMaxPredictStep) {
      for (int i = 1; i <= kPredictions; ++i) {
        const int port = last + step * i;
        // From 65530 with step 2, only 65532 and 65534 are added.
        if (port > 65535) break;
        out.add(joinHostPort(in.nat.public4, port), "pred");
      }
    }
  }
  return std::move(out.list);
}

Gathered gather(Clock::time_point deadline, NatProbe& probe, uint16_t udpPort, std::optional<uint16_t> tcpPort,
                std::optional<Endpoint> mappedUDP, std::optional<Endpoint> mappedTCP) {
  GatherInput in;
  in.interfaceAddrs = interfaceAddrs();
  in.udpPort = udpPort;
  in.tcpPort = tcpPort;
  in.nat = probe.probeNAT(deadline);
  in.mappedUDP = std::move(mappedUDP);
  in.mappedTCP = std::move(mappedTCP);
  Gathered g;
  g.cands = gatherCands(in);
  // Moved only after gatherCands has read it.
  g.nat = std::move(in.nat);
  return g;
}

}  // namespace qlm
