/*
 * Builds and checks the LAN beacon text and works out which addresses it goes to. A sender passes
 * the output of encodeBeacon to each address from broadcastTargets. A receiver calls parseBeacon,
 * which checks only the shape, and then beaconFromOurAccount, which judges the values, so a field
 * is to be used only after both. No state is kept here between calls.
 */
#include "core/link/lan_beacon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/json.h"
#include "core/base/net_addr.h"

namespace qlm {
namespace {

// The label mixed into the account tag: 8 ASCII bytes ending in "|", the
// same in every build.
constexpr char kTagLabel[] = "qlm-lan|";
static_assert(sizeof kTagLabel - 1 == 8);

}  // namespace

std::string encodeBeacon(const LanBeacon& b) {
  OrderedJson j;
  j["m"] = b.M;
  j["d"] = b.D;
  j["p"] = b.P;
  j["a"] = b.A;
  return dumpJson(j);
}

std::optional<LanBeacon> parseBeacon(std::string_view datagram) {
  auto j = parseJson(datagram);
  if (!j || !j->is_object()) return std::nullopt;
  LanBeacon b;
  if (!readString(*j, "m", b.M) || !readString(*j, "d", b.D) || !readInt64(*j, "p", b.P) || !readString(*j, "a", b.A)) {
    return std::nullopt;
  }
  return b;
}

bool beaconFromOurAccount(const LanBeacon& b, const std::string& ownID, const std::string& ownTag) {
  // The port is tested as a 64-bit value, before the receiver narrows it to int.
  return b.M == kBeaconMagic && b.D != ownID && !b.D.empty() && b.D.size() <= 64 && b.P >= 1 && b.P <= 65535 &&
         b.A == ownTag;
}

std::string accountTag(std::string_view accountID) {
  std::string in = kTagLabel;
  in += accountID;
  Sha256Digest d = sha256(in);
  return hexEncode(std::span<const uint8_t>(d.data(), 6));
}

std::vector<BroadcastTarget> broadcastTargets() {
  std::vector<BroadcastTarget> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty; the sender still has its limited broadcast.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // An interface may have no address, so the pointers are tested before their family is read.
    if (!ifa->ifa_addr || !ifa->ifa_netmask) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    uint8_t ip[4], mask[4];
    if (ifa->ifa_addr->sa_family == AF_INET && ifa->ifa_netmask->sa_family == AF_INET) {
      std::memcpy(ip, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
      std::memcpy(mask, &reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr, 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6 && ifa->ifa_netmask->sa_family == AF_INET6) {
      // An IPv4-mapped address with a mapped netmask counts as IPv4.
      const uint8_t* a = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr.s6_addr;
      const uint8_t* m = reinterpret_cast<sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr.s6_addr;
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(a, kMapped, 12) != 0) continue;
      std::memcpy(ip, a + 12, 4);
      std::memcpy(mask, m + 12, 4);
    } else {
      continue;
    }
    IpAddr addr;
    addr.v4 = true;
    std::memcpy(addr.b.data(), ip, 4);
    // Tested on the host address, which the next step overwrites with the broadcast address.
    if (!isLAN(addr)) continue;
    for (int i = 0; i < 4; ++i) addr.b[i] = ip[i] | static_cast<uint8_t>(~mask[i]);
    std::string text = addr.text();
    bool seen = false;
    // Two addresses in one subnet give the same broadcast address; the first interface found keeps
    // it, so one round sends one beacon there.
    for (const BroadcastTarget& t : out) seen = seen || t.addr == text;
    if (!seen) out.push_back({::if_nametoindex(ifa->ifa_name), text});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace qlm
