/*
 * Resolves the STUN servers, queries the addresses in parallel, classifies what came back and
 * keeps the result for later callers. The mutex covers just the held result, so current() and
 * forgetNAT() do not wait for a running probe.
 */
#include "core/wan/nat_probe.h"

#include <algorithm>
#include <thread>

#include "core/base/thread_group.h"
#include "core/wan/interfaces.h"

namespace qlm {

NatProbe::NatProbe(NatProbeOptions opt, Resolver& resolver) : opt_(std::move(opt)), resolver_(resolver) {}

std::vector<Endpoint> NatProbe::stunAddrs(Clock::time_point deadline) {
  std::vector<Endpoint> kept;
  std::set<std::string> seen;
  for (const std::string& server : opt_.servers) {
    for (bool v6 : {false, true}) {
      if (kept.size() >= kMaxStunAddrs) return kept;
      auto addr = resolver_.resolveUDP(deadline, server, v6);
      // The set remembers IPs without ports, so two servers on one host yield one address.
      if (addr && seen.insert(addr->ip.text()).second) kept.push_back(*addr);
    }
  }
  return kept;
}

NatInfo NatProbe::probeNAT(Clock::time_point deadline) {
  {
    MutexLock lock(mu_);
    // An unknown result is held as well; only none forces a new probe.
    if (nat_.kind != NatClass::none && now() - nat_.at < kNatHold) return nat_;
  }
  // Resolving and querying share this one deadline.
  deadline = std::min(deadline, Clock::now() + kNatProbeTime);

  const std::vector<Endpoint> addrs = stunAddrs(deadline);
  // One slot per address, written only by its own thread: no query waits
  // for another.
  std::vector<std::optional<Endpoint>> answers(addrs.size());
  std::vector<std::thread> threads(addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    startThread(threads[i], [&, i] {
      if (auto got = opt_.query(deadline, addrs[i])) answers[i] = *got;
    });
  }
  for (std::thread& t : threads) {
    // A thread that could not be started is not joinable; its slot stays empty, like a failed
    // query.
    if (t.joinable()) t.join();
  }

  std::vector<Endpoint> inOrder;
  for (auto& a : answers) {
    if (a) inOrder.push_back(*a);
  }
  NatInfo n = classifyNAT(inOrder, opt_.localIPs ? opt_.localIPs() : localIPs(), opt_.socketPort, now());
  MutexLock lock(mu_);
  nat_ = n;
  return n;
}

void NatProbe::forgetNAT() {
  MutexLock lock(mu_);
  nat_ = NatInfo{};
}

NatInfo NatProbe::current() const {
  MutexLock lock(mu_);
  return nat_;
}

}  // namespace qlm
