/*
 * Searches the LAN for UPnP gateway services and wraps each accepted one in a client that sends
 * its actions. discoverUpnp runs the searches in parallel, joins them, then filters the results
 * and fetches descriptions one after another in the calling thread. An accepted description's
 * UPNPUrls pass to a MiniUpnpClient, which frees them when destroyed; rejected ones are freed on
 * the spot.
 */
#include "core/wan/portmap_upnp.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <array>
#include <thread>

#include "core/base/error.h"
#include "core/base/text.h"
#include "core/base/thread_group.h"

namespace qlm {

namespace {

constexpr int kSearchMs = 3000;
constexpr const char* kDescription = "Quillmoor";
constexpr std::array<const char*, 3> kServices = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

const char* upnpProto(MapProto p) { return p == MapProto::udp ? "UDP" : "TCP"; }

Error upnpError(const char* action, int code) {
  // strupnperror returns null for codes it doesn't know, hence the fallback text.
  return Error(strf("upnp: %s: %s (%d)", action, strupnperror(code) ? strupnperror(code) : "error", code));
}

// Owns the strings inside `urls_`. Copying is deleted because two copies would free the same
// pointers twice.
class MiniUpnpClient : public UpnpClient {
 public:
  // Copies the struct but not its strings, so the caller must not free its own UPNPUrls
  // afterwards.
  MiniUpnpClient(UPNPUrls urls, std::string service) : urls_(urls), service_(std::move(service)) {}
  ~MiniUpnpClient() override { FreeUPNPUrls(&urls_); }
  MiniUpnpClient(const MiniUpnpClient&) = delete;
  MiniUpnpClient& operator=(const MiniUpnpClient&) = delete;

  Result<std::string> externalIP() override {
    char ip[64] = {0};  // the library writes at most 16 bytes
    const int r = UPNP_GetExternalIPAddress(urls_.controlURL, service_.c_str(), ip);
    if (r != 0) return upnpError("GetExternalIPAddress", r);
    return std::string(ip);
  }

  Status addPortMapping(MapProto proto, uint16_t extPort, uint16_t intPort, const IpAddr& client,
                        uint32_t lease) override {
    const std::string ext = std::to_string(extPort), in = std::to_string(intPort), lz = std::to_string(lease);
    const std::string who = client.text();
    const int r = UPNP_AddPortMapping(urls_.controlURL, service_.c_str(), ext.c_str(), in.c_str(), who.c_str(),
                                      kDescription, upnpProto(proto), nullptr, lz.c_str());
    if (r != 0) return upnpError("AddPortMapping", r);
    return okStatus();
  }

  Status deletePortMapping(MapProto proto, uint16_t extPort) override {
    const std::string ext = std::to_string(extPort);
    // The router finds the mapping by remote host, external port and protocol, so these must match
    // what addPortMapping sent; the internal port plays no part.
    const int r = UPNP_DeletePortMapping(urls_.controlURL, service_.c_str(), ext.c_str(), upnpProto(proto), nullptr);
    if (r != 0) return upnpError("DeletePortMapping", r);
    return okStatus();
  }

 private:
  UPNPUrls urls_;
  const std::string service_;
};

// The description URLs one search found.
std::vector<std::string> search(const char* service) {
  // The library expects a list that ends with null. One type per call gives each service a search
  // of its own.
  const char* types[] = {service, nullptr};
  int err = 0;
  UPNPDev* list = upnpDiscoverDevices(types, kSearchMs, nullptr, nullptr, 0, 0, 2, &err, 0);
  std::vector<std::string> out;
  // A failed search gives a null list and so looks like one that found nothing. The URLs are
  // copied because the list is freed below.
  for (UPNPDev* d = list; d; d = d->pNext) {
    if (d->descURL) out.emplace_back(d->descURL);
  }
  freeUPNPDevlist(list);
  return out;
}

}  // namespace

bool urlOnHost(std::string_view url, const IpAddr& ip) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string host(rest);
  // Without a port the split gives nothing and the whole authority is tried as the address.
  if (auto hp = splitHostPort(rest)) host = hp->first;
  auto parsed = parseIP(host);
  return parsed && *parsed == ip;
}

std::vector<std::shared_ptr<UpnpClient>> discoverUpnp(const IpAddr& gateway) {
  std::array<std::vector<std::string>, kServices.size()> found;
  std::array<std::thread, kServices.size()> searches;
  for (size_t i = 0; i < kServices.size(); ++i) {
    // Each search writes only its own slot of `found`, so no lock is needed. If a thread can't be
    // started, the search runs here and delays the ones after it.
    if (!startThread(searches[i], [&found, i] { found[i] = search(kServices[i]); })) found[i] = search(kServices[i]);
  }
  // Every thread must have ended before `found` is read, and before a joinable std::thread is
  // destroyed, which would terminate the program.
  for (auto& t : searches) {
    if (t.joinable()) t.join();
  }

  std::vector<std::string> seen;
  std::vector<std::shared_ptr<UpnpClient>> out;
  for (const auto& urls : found) {
    for (const std::string& desc : urls) {
      if (!urlOnHost(desc, gateway)) continue;
      // One device can answer several searches with the same URL; without this it would be fetched
      // again and yield a second client.
      if (std::find(seen.begin(), seen.end(), desc) != seen.end()) continue;
      seen.push_back(desc);
      // Zeroed so that freeing after a failed fetch meets only null pointers.
      UPNPUrls u{};
      IGDdatas data{};
      char lan[64] = {0};
      // This call fetches the description, so the host check has to come before it. Only the
      // result 1 is accepted.
      if (UPNP_GetIGDFromUrl(desc.c_str(), &u, &data, lan, sizeof lan) != 1) {
        FreeUPNPUrls(&u);
        continue;
      }
      // The control URL comes from the description's content and can name another host than the
      // one it was fetched from, so it is checked separately.
      if (!u.controlURL || !urlOnHost(u.controlURL, gateway) || data.first.servicetype[0] == 0) {
        FreeUPNPUrls(&u);
        continue;
      }
      out.push_back(std::make_shared<MiniUpnpClient>(u, data.first.servicetype));
    }
  }
  return out;
}

}  // namespace qlm
