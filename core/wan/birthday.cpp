/*
 * Decides the roles and supplies addresses and ports for a birthday run. Because birthdayRole
 * tests the same pair of NAT kinds from either end, two sides holding the same descriptions get
 * opposite roles, or both none. BirthdayPorts shuffles a virtual list of ports, drawing its
 * indexes through below, while BirthdayGate is a non-blocking flag under a mutex.
 */
#include "core/wan/birthday.h"

#include "core/base/crypto.h"

namespace qlm {

namespace {

constexpr uint32_t kPortCount = kBirthdayPortHigh - kBirthdayPortLow + 1;

bool easyOrOpen(NatClass k) { return k == NatClass::easy || k == NatClass::open; }

uint32_t secureRandom() {
  uint32_t v = 0;
  randomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

}  // namespace

std::string_view text(BdayRole r) {
  switch (r) {
    case BdayRole::easy:
      return "easy";
    case BdayRole::hard:
      return "hard";
    case BdayRole::none:
      break;
  }
  return "";
}

BdayRole birthdayRole(const NatInfo& mine, const std::optional<NatInfo>& peer) {
  if (!peer || mine.public4.empty() || peer->public4.empty()) return BdayRole::none;
  if (mine.kind == NatClass::hard && easyOrOpen(peer->kind)) return BdayRole::hard;
  if (easyOrOpen(mine.kind) && peer->kind == NatClass::hard) return BdayRole::easy;
  return BdayRole::none;
}

std::optional<Endpoint> birthdayTarget(const NatInfo& peer) {
  if (peer.ports.empty()) return std::nullopt;
  auto ip = parseIP(peer.public4);
  if (!ip || !ip->v4 || peer.ports.front() == 0) return std::nullopt;
  return Endpoint{*ip, peer.ports.front()};
}

BirthdayPorts::BirthdayPorts(std::function<uint32_t()> random)
    : random_(random ? std::move(random) : std::function<uint32_t()>(secureRandom)) {}

uint32_t BirthdayPorts::below(uint32_t n) {
  // Rejection keeps the draw uniform: values past the last whole multiple
  // of n are drawn again.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % n + 1) % n;
  // For n = 10 the limit is 4294967289, so the six values above it are redrawn. n must not be 0,
  // which next ensures by returning once drawn_ reaches kPortCount.
  for (;;) {
    const uint32_t v = random_();
    if (v <= limit) return v % n;
  }
}

std::optional<uint16_t> BirthdayPorts::next() {
  if (drawn_ == kPortCount) return std::nullopt;
  // Slot i of the virtual list 0..kPortCount-1 holds swapped_[i], or i.
  auto at = [&](uint32_t i) {
    auto it = swapped_.find(i);
    return it == swapped_.end() ? i : it->second;
  };
  const uint32_t j = drawn_ + below(kPortCount - drawn_);
  // Read before slot j is overwritten. If the first draw has j = 5, it gives port 1029 and slot 5
  // then holds 0; hitting 5 again on the second draw gives 1024.
  const uint32_t picked = at(j);
  swapped_[j] = at(drawn_);
  swapped_.erase(drawn_);
  ++drawn_;
  return static_cast<uint16_t>(kBirthdayPortLow + picked);
}

bool BirthdayGate::tryEnter() {
  MutexLock lock(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

// Clears the flag whoever calls, so only a caller whose tryEnter returned true may call it.
void BirthdayGate::leave() {
  MutexLock lock(mu_);
  busy_ = false;
}

}  // namespace qlm
