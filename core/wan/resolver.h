// Name lookups whose wait the caller bounds. getaddrinfo has no time-out,
// so each lookup runs on a thread of the resolver's own group and hands
// its answer over through shared state: a caller whose deadline passes
// returns with nothing, and the late lookup later writes only into that
// shared state. The group is joined when the resolver closes (which waits
// for lookups still in the system's resolver). At most kMaxLookups run at
// once; beyond that a lookup fails at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/base/thread_group.h"

namespace qlm {

// Looks up `host` for one family (AF_INET or AF_INET6), in the system's
// order. Blocking; runs on a resolver thread.
using LookupFn = std::function<Result<std::vector<IpAddr>>(const std::string& host, int family)>;

// The system's resolver (getaddrinfo); IPv4-mapped answers come back as
// IPv4 (IpAddr's rule).
Result<std::vector<IpAddr>> systemLookup(const std::string& host, int family);

class Resolver {
 public:
  static constexpr int kMaxLookups = 8;

  explicit Resolver(LookupFn lookup = systemLookup) : lookup_(std::move(lookup)) {}
  ~Resolver() { close(); }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of `host` for `family`, waiting until `deadline` at most
  // (kErrTimeout then).
  Result<std::vector<IpAddr>> lookup(Clock::time_point deadline, const std::string& host, int family) EXCLUDES(mu_);

  // A server text "host:port" as one UDP address: an IP literal only when
  // its family is the wanted one (an IPv4 literal, also IPv4-mapped, only
  // when IPv4 is wanted), a name through lookup() for the wanted family
  // alone, taking the first address. The port is the decimal number, 0 when
  // it is not one. None when the text does not split, the lookup fails or
  // gives nothing.
  std::optional<Endpoint> resolveUDP(Clock::time_point deadline, std::string_view text, bool wantV6);

  // Refuses new lookups and waits for the running ones to end.
  void close() { threads_.closeAndJoin(); }

 private:
  const LookupFn lookup_;
  Mutex mu_;
  int running_ GUARDED_BY(mu_) = 0;
  ThreadGroup threads_;
};

}  // namespace qlm
