// UPnP Internet Gateway Device port mapping through libminiupnpc: SSDP
// discovery of the WANIPConnection:2, WANIPConnection:1 and
// WANPPPConnection:1 services, and their GetExternalIPAddress,
// AddPortMapping and DeletePortMapping actions.
//
// Any host on the LAN can answer SSDP, and its LOCATION URL is fetched:
// only devices whose description URL and control URL both name the
// default gateway's own address are kept, so a mapping is never asked of
// (and no description fetched from) another host after the search.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/wan/portmap_wire.h"

namespace qlm {

// One IGD service found on the gateway. Each call is bounded by the
// library's socket time-outs (a few seconds).
class UpnpClient {
 public:
  virtual ~UpnpClient() = default;
  // The router's external address as it reports it (text).
  virtual Result<std::string> externalIP() = 0;
  // AddPortMapping: empty remote host, enabled, description "Quillmoor".
  virtual Status addPortMapping(MapProto proto, uint16_t extPort, uint16_t intPort, const IpAddr& client,
                                uint32_t lease) = 0;
  virtual Status deletePortMapping(MapProto proto, uint16_t extPort) = 0;
};

// Searches for the three services at the same time (each search 3 s) and
// returns the gateway's IGDs in the order the searches listed them.
using UpnpDiscoverFn = std::function<std::vector<std::shared_ptr<UpnpClient>>(const IpAddr& gateway)>;
std::vector<std::shared_ptr<UpnpClient>> discoverUpnp(const IpAddr& gateway);

// Whether a URL's host is exactly `ip` ("http://192.168.1.1:5000/x"). Pure.
bool urlOnHost(std::string_view url, const IpAddr& ip);

}  // namespace qlm
