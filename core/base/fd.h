// File descriptors: an owner that closes one, and a read to the end.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"

namespace qlm {

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Reads `fd` from its position to the end, retrying interrupted reads. It
// stops once more than `limit` bytes are in hand and gives limit + 1 bytes,
// so a caller sees that the input was longer than it takes. The error reads
// "read <path>: reason" (`path` names the file for the text only) and keeps
// errno. The read buffer is wiped, as the bytes may be a secret.
Result<std::string> readAll(int fd, size_t limit = std::numeric_limits<size_t>::max(), std::string_view path = {});

}  // namespace qlm
