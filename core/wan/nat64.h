// NAT64 (RFC 7050): whether this network translates IPv6 to IPv4, found by
// looking up the IPv6 addresses of "ipv4only.arpa", and the IPv6 form of an
// IPv4 address under the network's /96 prefix.
#pragma once

#include <optional>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/net_addr.h"
#include "core/base/sync.h"
#include "core/wan/resolver.h"

namespace qlm {

inline constexpr const char* kNat64Name = "ipv4only.arpa";
inline constexpr Duration kNat64LookupTime = std::chrono::seconds(5);

// The /96 prefix (the last four bytes zero) of the first real IPv6 answer
// whose last four bytes are 192.0.0.170 or 192.0.0.171; none otherwise.
std::optional<IpAddr> nat64Prefix(const std::vector<IpAddr>& aaaa);

// The prefix's first 12 bytes and the four bytes of `ip`; none when `ip`
// is not IPv4.
std::optional<IpAddr> synth64(const IpAddr& prefix, const IpAddr& ip);

// The NAT64 prefix of the network, once found; it stays until this object
// goes. Safe from any thread; the mutex is a leaf, never held while looking
// up.
class Nat64 {
 public:
  // Looks "ipv4only.arpa" up within 5 s through `resolver` and keeps the
  // prefix, logging "NAT64 prefix %s/96". Silent when the lookup fails or
  // gives no such address. Blocking: run it on a thread of its own.
  void findNAT64(Resolver& resolver) EXCLUDES(mu_);
  // The NAT64 form of an IPv4 address; none without a prefix or for IPv6.
  std::optional<IpAddr> synth64(const IpAddr& ip) const EXCLUDES(mu_);
  std::optional<IpAddr> prefix() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::optional<IpAddr> prefix_ GUARDED_BY(mu_);
};

}  // namespace qlm
