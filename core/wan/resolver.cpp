/*
 * Turns host names into addresses without letting a slow system resolver hold the caller past its
 * deadline. resolveUDP() splits the text and answers literals itself; names go to lookup(), which
 * runs the lookup function on a thread of the group and waits on a slot that both sides own. The
 * count of running lookups, guarded by the mutex, limits how many threads can be stuck at once.
 */
#include "core/wan/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

namespace qlm {

Result<std::vector<IpAddr>> systemLookup(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // One socket type is named so that getaddrinfo does not list each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error("lookup " + host + ": " + ::gai_strerror(rc));
  std::vector<IpAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) continue;
    if (auto e = endpointFrom(ai->ai_addr, ai->ai_addrlen)) out.push_back(e->ip);
  }
  ::freeaddrinfo(res);
  return out;
}

Result<std::vector<IpAddr>> Resolver::lookup(Clock::time_point deadline, const std::string& host, int family) {
  struct Shared {
    OneSlot<Result<std::vector<IpAddr>>> answer;
  };
  if (Clock::now() >= deadline) return Error(kErrTimeout);
  // Held by the caller and the thread, so a late answer still has somewhere to go after the caller
  // has left.
  auto shared = std::make_shared<Shared>();
  {
    MutexLock lock(mu_);
    if (running_ >= kMaxLookups) return Error("lookup " + host + ": too many lookups under way");
    ++running_;
  }
  const bool started = threads_.spawn([this, shared, host, family] {
    shared->answer.offer(lookup_(host, family));
    // The place is given back only when the lookup itself ends, so lookups whose callers timed out
    // still count towards the 8.
    MutexLock lock(mu_);
    --running_;
  });
  if (!started) {
    MutexLock lock(mu_);
    --running_;
    return Error("lookup " + host + ": no thread for the lookup");
  }
  // The deadline may have passed since the first check; a negative wait becomes zero.
  auto got = shared->answer.wait(std::max<Duration>(deadline - Clock::now(), Duration::zero()));
  if (!got) return Error(kErrTimeout);
  return std::move(*got);
}

std::optional<Endpoint> Resolver::resolveUDP(Clock::time_point deadline, std::string_view text, bool wantV6) {
  auto hp = splitHostPort(text);
  if (!hp) return std::nullopt;
  unsigned port = 0;
  const std::string& p = hp->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The whole text must be a number in range: "80x" stops early and "70000" is too large, so both
  // give port 0.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535) port = 0;

  if (auto ip = parseIP(hp->first)) {
    if (ip->v4 == wantV6) return std::nullopt;
    return Endpoint{*ip, static_cast<uint16_t>(port)};
  }
  auto addrs = lookup(deadline, hp->first, wantV6 ? AF_INET6 : AF_INET);
  if (!addrs) return std::nullopt;
  // An IPv6 lookup may answer with IPv4-mapped addresses (AI_V4MAPPED is
  // not asked for, but a resolver may still): keep to the wanted family.
  for (const IpAddr& ip : *addrs) {
    if (ip.v4 != wantV6) return Endpoint{ip, static_cast<uint16_t>(port)};
  }
  return std::nullopt;
}

}  // namespace qlm
