// The process's limit on open descriptors. The birthday method alone may
// hold 256 sockets for a while, beside the links, the log and the files of
// the transfers under way, so both front ends raise the soft limit at
// start; whatever takes many descriptors at once asks how many it can
// afford first.
#pragma once

#include <sys/resource.h>

namespace qlm {

// The soft limit to ask for: the hard limit, but no more than
// kWantedFdLimit when the hard limit is higher (or unlimited); never lower
// than `soft` already is.
inline constexpr rlim_t kWantedFdLimit = 4096;
rlim_t wantedFdLimit(rlim_t soft, rlim_t hard);

// Raises the soft limit of RLIMIT_NOFILE to wantedFdLimit. When the system
// refuses, the log says so (once per process) and the old limit stays.
void raiseFdLimit();

// How many more descriptors this process may open now: the soft limit less
// the descriptors open (/proc/self/fd); -1 when either cannot be read or
// the limit is infinite.
long freeDescriptors();

}  // namespace qlm
