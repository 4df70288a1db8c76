#include "core/link/dialer.h"

#include <algorithm>

#include "core/base/error.h"

namespace qlm {

bool LanTcpDialer::due(const Device& device, Clock::time_point) {
  return !forceRelayOnly_ && !lanAddr_(device.ID).empty();
}

Status LanTcpDialer::dial(const Device& device, Clock::time_point deadline) {
  // Heard again just now: the address may have changed since `due`.
  const std::string addr = lanAddr_(device.ID);
  if (addr.empty()) return Error("not heard on this network");
  const Duration left = deadline - Clock::now();
  if (left <= Duration::zero()) return Error(kErrTimeout);
  return dialTcp_(addr, device.ID, std::min(left, kLANConnectTimeout));
}

}  // namespace qlm
