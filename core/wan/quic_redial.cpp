#include "core/wan/quic_redial.h"

#include "core/base/error.h"

namespace qlm {

bool QuicRedialDialer::due(const Device& device, Clock::time_point now) {
  if (forceRelayOnly_) return false;
  if (hooks_.linkRank(device.ID) == 2) return false;  // a relayed link: not re-dialled over it
  auto [addr, ended] = hooks_.lastQUIC(device.ID);
  if (addr.empty() || ended == Clock::time_point{}) return false;
  return now - ended < kQuicRedialWithin && parseEndpoint(addr).has_value();
}

Status QuicRedialDialer::dial(const Device& device, Clock::time_point deadline) {
  auto to = parseEndpoint(hooks_.lastQUIC(device.ID).first);
  if (!to) return Error("no QUIC address");
  Status made = hooks_.dial(*to, device.ID, deadline);
  // Another way (the peer dialling us, the LAN) may have linked meanwhile.
  if (!made.ok() && hooks_.linkRank(device.ID) > 2) return okStatus();
  return made;
}

}  // namespace qlm
