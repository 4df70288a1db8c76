/*
 * Closes an owned descriptor, and reads one to its end through a stack buffer that is wiped before
 * each return.
 */
#include "core/base/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/crypto.h"

namespace qlm {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::string> readAll(int fd, size_t limit, std::string_view path) {
  std::string out;
  uint8_t buf[65536];
  size_t used = 0;  // how much of `buf` has held input, to wipe
  auto done = [&] { wipe(std::span<uint8_t>(buf, used)); };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the wipe and the building of the error text could change errno.
      int e = errno;
      done();
      return path.empty() ? Error::sys("read", e) : Error::sys("read", path, e);
    }
    if (n == 0) break;
    used = std::max(used, static_cast<size_t>(n));
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    if (out.size() > limit) {
      // The extra byte marks the input as too long: with a limit of 10, 11 bytes come back whether
      // 11 or 5000 were read.
      out.resize(limit + 1);
      break;
    }
  }
  done();
  return out;
}

}  // namespace qlm
