/*
 * Decides which of two versions of a path wins: a deletion is weighed by exact order, two live
 * files by times with a tolerance of kMTimeWindow, then by size.
 */
#include "core/sync/entry.h"

#include <algorithm>
#include <limits>

namespace qlm {

int64_t order(const Entry& e) { return e.Deleted ? e.MTime : std::max(e.MTime, e.Base); }

namespace {
// later - earlier >= w, without overflow: peers may send any 64-bit value.
bool apart(int64_t later, int64_t earlier, int64_t w) {
  // Past this bound no 64-bit time lies w later, so the answer is no and the sum below cannot
  // overflow.
  if (earlier > std::numeric_limits<int64_t>::max() - w) return false;
  return later >= earlier + w;
}
}  // namespace

bool sameMTime(int64_t a, int64_t b) { return !apart(a, b, kMTimeWindow) && !apart(b, a, kMTimeWindow); }

bool wants(const Entry& localIn, bool haveLocal, const Entry& remote) {
  Entry none;
  none.Deleted = true;
  const Entry& local = haveLocal ? localIn : none;
  if (remote.Deleted) {
    if (local.Deleted) return false;
    return remote.MTime > order(local);
  }
  // A tie goes to the live version from either side: a local tombstone at 100 yields to a remote
  // of order 100, and a remote tombstone at 100 is refused by a local of order 100.
  if (local.Deleted) return !(local.MTime > order(remote));
  if (local.Dir || remote.Dir) return false;
  if (apart(remote.MTime, local.MTime, kMTimeWindow)) return true;
  if (apart(local.MTime, remote.MTime, kMTimeWindow)) return false;
  return local.Size < remote.Size;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qlm
