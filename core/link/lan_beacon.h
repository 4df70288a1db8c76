// The LAN beacon: one small UDP broadcast every 3 seconds that names the
// device, its TCP link port and a tag derived from the account, so that
// computers of one account find each other on a local network. Pure
// functions, except broadcastTargets, which reads the interface list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm {

inline constexpr const char* kBeaconMagic = "qlm1";
inline constexpr size_t kBeaconBuffer = 2048;

struct LanBeacon {
  std::string M;  // "m": the magic text "qlm1"
  std::string D;  // "d": the sender's device ID
  int64_t P = 0;  // "p": the sender's TCP link port
  std::string A;  // "a": the sender's account tag
};

// {"m":...,"d":...,"p":...,"a":...}, keys in this order.
std::string encodeBeacon(const LanBeacon& b);
// The beacon in a datagram, if it parses as one (unknown keys ignored).
std::optional<LanBeacon> parseBeacon(std::string_view datagram);
// Whether a parsed beacon is one to act on: the magic, another device
// than `ownID`, a device ID of at most 64 bytes, a port from 1 to 65535,
// and this account's tag.
bool beaconFromOurAccount(const LanBeacon& b, const std::string& ownID, const std::string& ownTag);

// The account tag: SHA-256 of a fixed 8-byte label followed by the account
// id ("" when not signed in), first 6 bytes as 12 lower-case hex digits.
std::string accountTag(std::string_view accountID);

struct BroadcastTarget {
  unsigned ifindex = 0;  // the interface the network is on
  std::string addr;      // its directed broadcast address
};

// The directed broadcast addresses of the local IPv4 networks: for every
// interface that is up and not a loopback, every IPv4 address with a
// netmask that is a local-network address; each address listed once, in
// the order first found.
std::vector<BroadcastTarget> broadcastTargets();

}  // namespace qlm
