// The addresses of this computer's network interfaces (getifaddrs).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/base/net_addr.h"

namespace qlm {

// Every IPv4 and IPv6 address of every interface, in the order the system
// lists them; empty when they cannot be read.
std::vector<IpAddr> interfaceAddrs();

// The text forms of interfaceAddrs().
std::set<std::string> localIPs();

}  // namespace qlm
