// This computer's NAT as STUN servers see it, and the classification that
// turns their answers into it:
//   open     no translation: the first server saw an interface address and
//            the socket's own port
//   easy     every IPv4 server saw the same public address and port
//            (endpoint-independent mapping)
//   hard     the public port or address depends on the destination
//   unknown  fewer than two IPv4 answers (unless open)
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/base/net_addr.h"
#include "core/base/sync.h"
#include "core/wan/net_facts.h"

namespace qlm {

struct NatInfo {
  NatClass kind = NatClass::none;  // none: no classification held
  std::string public4;             // the IP the first IPv4 answer saw; "" when none
  std::vector<uint16_t> ports;     // the public ports of the IPv4 answers, in server order
  std::vector<std::string> srflx;  // every distinct public "ip:port" seen (IPv4 and IPv6), in server order
  Clock::time_point at{};          // when it was made (never sent); zero when none is held
  bool operator==(const NatInfo&) const = default;
};

// Classifies the answers of the STUN servers, in server order (mapped
// addresses, IPv4-mapped ones already plain IPv4), given this computer's
// interface addresses (text forms) and the UDP socket's port.
NatInfo classifyNAT(const std::vector<Endpoint>& answers, const std::set<std::string>& localIPs, uint16_t socketPort,
                    Clock::time_point now);

}  // namespace qlm
