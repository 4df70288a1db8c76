/*
 * Reads the process's RLIMIT_NOFILE values, raises the soft one as far as wantedFdLimit asks, and
 * works out how many descriptors are still free. That count is a snapshot, as other threads may
 * open or close descriptors right after it.
 */
#include "core/base/fd_limit.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/base/log.h"

namespace qlm {

rlim_t wantedFdLimit(rlim_t soft, rlim_t hard) {
  const rlim_t want = hard == RLIM_INFINITY ? kWantedFdLimit : std::min(hard, kWantedFdLimit);
  if (soft == RLIM_INFINITY) return soft;
  // Soft 1024 with hard 524288 gives 4096; soft 8192 stays 8192.
  return std::max(soft, want);
}

void raiseFdLimit() {
  static std::atomic<bool> logged{false};
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = wantedFdLimit(lim.rlim_cur, lim.rlim_max);
  if (want == lim.rlim_cur) return;
  const rlim_t old = lim.rlim_cur;
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) return;
  const int e = errno;
  // The exchange lets only the first failing caller log, even when several threads fail together.
  if (!logged.exchange(true)) {
    logf("cannot raise the open-file limit from %llu to %llu: %s", static_cast<unsigned long long>(old),
         static_cast<unsigned long long>(want), std::strerror(e));
  }
}

long freeDescriptors() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  // The directory's own descriptor is listed too, but is closed again
  // before the caller opens anything.
  long open = -1;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++open;
  }
  ::closedir(d);
  // Clamped at 0, since a limit lowered later can be below the number already open, and a negative
  // result would read as unknown.
  return std::max(0L, static_cast<long>(lim.rlim_cur) - std::max(0L, open));
}

}  // namespace qlm
