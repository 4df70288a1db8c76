// AcceptBackoff: the pause of an accept loop whose accept fails (no
// descriptor left, no memory). A loop that retried at once would spin on a
// listener that stays readable; this one waits 100 ms, doubling to 1 s while
// the error lasts. The log gets one line when an episode of failures starts
// and one when it ends: at the first accept that works a second or more
// after the last failure (near the limit, accepts that work between
// failures do not end the episode, so the log does not flap).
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
inline constexpr Duration kAcceptCalm = std::chrono::seconds(1);

class AcceptBackoff {
 public:
  // `what` names the listener in the log ("control socket").
  explicit AcceptBackoff(std::string what) : what_(std::move(what)) {}

  // An accept failed with `error` ("accept: ..."): how long to wait before
  // the next one.
  Duration failed(const std::string& error) {
    ++failures_;
    lastFailure_ = Clock::now();
    if (!episode_) {
      episode_ = true;
      logf("%s: %s; retrying with pauses of up to 1s until it works again", what_.c_str(), error.c_str());
      pause_ = kAcceptPauseFirst;
    } else if (workedSince_) {
      pause_ = kAcceptPauseFirst;  // it worked in between: the error may be brief
    } else {
      pause_ = std::min<Duration>(pause_ * 2, kAcceptPauseMax);
    }
    workedSince_ = false;
    return pause_;
  }

  // An accept worked.
  void succeeded() {
    if (!episode_) return;
    workedSince_ = true;
    if (Clock::now() - lastFailure_ < kAcceptCalm) return;
    logf("%s: accepting again after %llu failed accepts", what_.c_str(), failures_);
    episode_ = false;
    failures_ = 0;
  }

  bool failing() const { return episode_; }

 private:
  const std::string what_;
  bool episode_ = false;
  bool workedSince_ = false;
  unsigned long long failures_ = 0;
  Clock::time_point lastFailure_{};
  Duration pause_{};
};

}  // namespace qlm
