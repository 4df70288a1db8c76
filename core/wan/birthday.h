// The birthday method, for a pair of NATs of which exactly one is "hard"
// (a new public port for every destination): the hard side opens up to 256
// extra UDP sockets and sends a probe from each, with a hop limit of 3,
// towards the easy side's public address, which opens 256 mappings on its
// own NAT; the easy side sends up to 2048 probes from its main socket to
// distinct random ports of the hard side's public address. With 256
// mappings among 64511 ports, all 2048 miss with a chance of about 0.03 %.
//
// This file holds the pure pieces: who plays which side, where the hard side
// aims, the easy side's port sequence, and the process-wide gate that lets
// one birthday run go at a time. Safe from any thread (BirthdayPorts is one
// session's and not shared).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/net_addr.h"
#include "core/base/sync.h"
#include "core/wan/nat_info.h"

namespace qlm {

inline constexpr int kBirthdaySockets = 256;
inline constexpr int kBirthdayHops = 3;  // until a socket gets a valid probe
inline constexpr int kNormalHops = 64;
inline constexpr int kHardRounds = 15;
inline constexpr Duration kHardRoundEvery = std::chrono::seconds(2);
inline constexpr int kEasyProbes = 2048;
inline constexpr Duration kEasyProbeEvery = std::chrono::milliseconds(10);
inline constexpr uint16_t kBirthdayPortLow = 1024;
inline constexpr uint16_t kBirthdayPortHigh = 65534;
inline constexpr size_t kBirthdayReadBuffer = 1500;

inline const ErrorKind kErrCannotOpenSockets{"cannot open sockets"};

enum class BdayRole { none, easy, hard };
// "", "easy", "hard".
std::string_view text(BdayRole r);

// The role of this side: none unless the peer's description is known and
// both public IPv4 addresses are; then "hard" when this side is hard and
// the peer easy or open, "easy" when this side is easy or open and the peer
// hard, and none for every other pair.
BdayRole birthdayRole(const NatInfo& mine, const std::optional<NatInfo>& peer);

// Where the hard side aims: the peer's public IPv4 address with the first
// port its NAT showed (the one an easy NAT shows every destination). None
// without a port or a valid address.
std::optional<Endpoint> birthdayTarget(const NatInfo& peer);

// The easy side's destination ports: uniform in 1024..65534 and never the
// same twice. Each draw takes one number from `random` (uniform over all
// 32-bit values; the system's secure source when empty) and costs O(1):
// a Fisher-Yates shuffle done lazily, holding only the swapped entries.
class BirthdayPorts {
 public:
  explicit BirthdayPorts(std::function<uint32_t()> random = {});
  // The next port; none once all 64511 have been given.
  std::optional<uint16_t> next();
  size_t drawn() const { return drawn_; }

 private:
  uint32_t below(uint32_t n);  // uniform in 0..n-1
  std::function<uint32_t()> random_;
  std::unordered_map<uint32_t, uint32_t> swapped_;
  uint32_t drawn_ = 0;
};

// Lets one birthday run at a time go in this process: each opens up to 256
// sockets and sends thousands of probes to an address a peer chose.
class BirthdayGate {
 public:
  // True when no run holds the gate; the caller then holds it until leave.
  bool tryEnter() EXCLUDES(mu_);
  void leave() EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool busy_ GUARDED_BY(mu_) = false;
};

}  // namespace qlm
