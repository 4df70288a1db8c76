/*
 * Recognises a NAT64 prefix in IPv6 answers, keeps it under a mutex and builds translated
 * addresses from it. Until a lookup has succeeded, the member synth64 gives none.
 */
#include "core/wan/nat64.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/base/log.h"

namespace qlm {

std::optional<IpAddr> nat64Prefix(const std::vector<IpAddr>& aaaa) {
  for (const IpAddr& ip : aaaa) {
    if (ip.v4) continue;  // IPv4-mapped: not a translated address
    const auto& b = ip.b;
    if (b[12] == 192 && b[13] == 0 && b[14] == 0 && (b[15] == 170 || b[15] == 171)) {
      IpAddr p = ip;
      // Clearing the embedded IPv4 address leaves the bare prefix: 64:ff9b::c000:aa becomes
      // 64:ff9b::.
      std::fill(p.b.begin() + 12, p.b.end(), 0);
      return p;
    }
  }
  return std::nullopt;
}

std::optional<IpAddr> synth64(const IpAddr& prefix, const IpAddr& ip) {
  if (!ip.v4) return std::nullopt;
  IpAddr out = prefix;
  out.v4 = false;
  std::copy_n(ip.b.begin(), 4, out.b.begin() + 12);
  return out;
}

void Nat64::findNAT64(Resolver& resolver) {
  // The lookup blocks, so mu_ is taken only afterwards to store the result; a failed lookup leaves
  // an earlier prefix in place.
  auto answers = resolver.lookup(Clock::now() + kNat64LookupTime, kNat64Name, AF_INET6);
  if (!answers) return;
  auto p = nat64Prefix(*answers);
  if (!p) return;
  {
    MutexLock lock(mu_);
    prefix_ = p;
  }
  logf("NAT64 prefix %s/96", p->text().c_str());
}

std::optional<IpAddr> Nat64::synth64(const IpAddr& ip) const {
  MutexLock lock(mu_);
  if (!prefix_) return std::nullopt;
  return qlm::synth64(*prefix_, ip);
}

std::optional<IpAddr> Nat64::prefix() const {
  MutexLock lock(mu_);
  return prefix_;
}

}  // namespace qlm
