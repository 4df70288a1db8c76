/*
 * Makes relaying one of the ways to reach a device: it is due only while the device has no link at
 * all, and dial walks the candidates until one succeeds.
 */
#include "core/link/relay_dialer.h"

#include "core/base/error.h"
#include "core/base/log.h"

namespace qlm {

bool RelayDialer::due(const Device& device, Clock::time_point) {
  return !noPeerRelay_ && hooks_.linkRank(device.ID) == 0;
}

Status RelayDialer::dial(const Device& device, Clock::time_point) {
  // Returned unchanged when there are no candidates.
  Status last = Error("no computer relays to it");
  for (const std::shared_ptr<Link>& relay : hooks_.candidates(device.ID)) {
    if (noPeerRelay_) break;
    Status st = hooks_.dial(*relay, device.ID);
    if (st) return st;
    logf("relay to %s via %s: %s", device.Name.c_str(), hooks_.deviceName(relay->peer()).c_str(),
         st.error().message().c_str());
    last = st;
  }
  return last;
}

}  // namespace qlm
