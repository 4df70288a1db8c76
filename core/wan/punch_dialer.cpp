#include "core/wan/punch_dialer.h"

#include "core/base/error.h"
#include "core/base/log.h"

namespace qlm {

bool PunchDialer::due(const Device& device, Clock::time_point) {
  if (forceRelayOnly_ || !device.Online) return false;
  return hooks_.udpRunning() && hooks_.hubUp();
}

Status PunchDialer::dial(const Device& device, Clock::time_point) {
  if (hooks_.self > device.ID) {
    // The other side may be punching towards us already.
    if (hooks_.linkRank(device.ID) != 2 && !hooks_.wait(kPunchYield)) return Error(kErrClosed);
    if (hooks_.linkRank(device.ID) > 2) return okStatus();
    if (hooks_.offeredWithin(device.ID, kPunchOfferedWithin)) return Error("the device started a session");
  }
  Status st = hooks_.punch(Clock::now() + kPunchLimit, device.ID);
  if (st.ok() || hooks_.linkRank(device.ID) > 2) return okStatus();
  // Closed: the engine is stopping, which says nothing about the path.
  if (st.error().is(kErrClosed)) return st;
  const std::string why = st.error().message();
  hooks_.setErr(device.ID, why);
  logf("no direct path to %s: %s", device.Name.c_str(), why.c_str());
  return st;
}

}  // namespace qlm
