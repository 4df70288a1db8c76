// The NAT classification of the shared UDP socket: the configured STUN
// servers are asked at the same time, their answers classified
// (classifyNAT), and the result held for 45 seconds, so that punching
// sessions and the port mapper within that time get it without new
// queries.
//
// Threads: probeNAT runs one thread per STUN address (at most
// kMaxStunAddrs) and joins them all before it returns; every query ends
// within the 2.5 s classification deadline. The held result has its own
// mutex, a leaf, never held while querying. Two callers may classify at
// the same time; the last to finish stores its result.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/wan/nat_info.h"
#include "core/wan/resolver.h"

namespace qlm {

// How long a classification is held, and how long one may take.
inline constexpr Duration kNatHold = std::chrono::seconds(45);
inline constexpr Duration kNatProbeTime = std::chrono::milliseconds(2500);
// STUN addresses asked at once; the rest of a longer list is left out.
inline constexpr size_t kMaxStunAddrs = 16;

struct NatProbeOptions {
  // The STUN servers, "host:port" each, in order.
  std::vector<std::string> servers;
  // The UDP socket's local port.
  uint16_t socketPort = 0;
  // One binding transaction through the shared socket
  // (StunClient::stunQuery with the socket's send).
  std::function<Result<Endpoint>(Clock::time_point deadline, const Endpoint& server)> query;
  // This computer's interface addresses; localIPs() when empty.
  std::function<std::set<std::string>()> localIPs;
  // The clock of the held result's age and time stamp; Clock::now when
  // empty. Waits always run on the real clock.
  std::function<Clock::time_point()> now;
};

class NatProbe {
 public:
  // `resolver` must outlive the probe.
  NatProbe(NatProbeOptions opt, Resolver& resolver);
  NatProbe(const NatProbe&) = delete;
  NatProbe& operator=(const NatProbe&) = delete;

  // The held classification when it is under 45 s old, otherwise a new one
  // within 2.5 s (and within `deadline`).
  NatInfo probeNAT(Clock::time_point deadline) EXCLUDES(mu_);
  // Drops the held classification, so that the next probeNAT asks again.
  void forgetNAT() EXCLUDES(mu_);
  // The held classification (kind none when there is none).
  NatInfo current() const EXCLUDES(mu_);

  // The STUN addresses to ask, in order: each server resolved for IPv4,
  // then for IPv6, an IP seen before left out whatever the port.
  std::vector<Endpoint> stunAddrs(Clock::time_point deadline);

 private:
  Clock::time_point now() const { return opt_.now ? opt_.now() : Clock::now(); }

  const NatProbeOptions opt_;
  Resolver& resolver_;
  mutable Mutex mu_;
  NatInfo nat_ GUARDED_BY(mu_);
};

}  // namespace qlm
