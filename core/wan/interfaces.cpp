/*
 * Walks the system's linked list of interface addresses, copies out the IPv4 and IPv6 ones, and
 * frees the list before returning; the set form drops duplicates.
 */
#include "core/wan/interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qlm {

std::vector<IpAddr> interfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<IpAddr> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null pointer here.
    if (!i->ifa_addr) continue;
    const int fam = i->ifa_addr->sa_family;
    socklen_t len = 0;
    if (fam == AF_INET) {
      // The list entries carry no portable length, so it follows from the family.
      len = sizeof(sockaddr_in);
    } else if (fam == AF_INET6) {
      len = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    if (auto e = endpointFrom(i->ifa_addr, len)) out.push_back(e->ip);
  }
  ::freeifaddrs(list);
  return out;
}

std::set<std::string> localIPs() {
  std::set<std::string> out;
  for (const IpAddr& ip : interfaceAddrs()) out.insert(ip.text());
  return out;
}

}  // namespace qlm
