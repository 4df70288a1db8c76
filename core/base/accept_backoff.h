// AcceptBackoff: the pause of an accept loop whose accept fails (no
// descriptor left, no memory). A loop that retried at once would spin on a
// listener that stays readable; this one waits 100 ms, doubling to 1 s while
// the error lasts. The log gets one line when an episode of failures starts
// and one when an accept succeeds again, never a line per failure.
//
// Used by one accept loop at a time (not locked).
#pragma once

#include <algorithm>
#include <string>

#include "core/base/log.h"
#include "core/base/sync.h"

namespace qlm {

inline constexpr Duration kAcceptPauseFirst = std::chrono::milliseconds(100);
inline constexpr Duration kAcceptPauseMax = std::chrono::seconds(1);

class AcceptBackoff {
 public:
  // `what` names the listener in the log ("control socket").
  explicit AcceptBackoff(std::string what) : what_(std::move(what)) {}

  // An accept failed with `error` ("accept: ..."): how long to wait before
  // the next one.
  Duration failed(const std::string& error) {
    if (failures_++ == 0) {
      logf("%s: %s; retrying with pauses of up to 1s until it works again", what_.c_str(), error.c_str());
      pause_ = kAcceptPauseFirst;
    } else {
      pause_ = std::min<Duration>(pause_ * 2, kAcceptPauseMax);
    }
    return pause_;
  }

  // An accept succeeded: ends an episode of failures.
  void succeeded() {
    if (failures_ == 0) return;
    logf("%s: accepting again after %llu failed accepts", what_.c_str(),
         static_cast<unsigned long long>(failures_));
    failures_ = 0;
  }

  bool failing() const { return failures_ != 0; }

 private:
  const std::string what_;
  unsigned long long failures_ = 0;
  Duration pause_{};
};

}  // namespace qlm
