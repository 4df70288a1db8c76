// File operations confined to a synced folder. Paths that come from other
// computers or from stored state are resolved one component at a time from
// the folder's root with O_NOFOLLOW, so a symbolic link inside the folder
// can never lead a write, a rename or a deletion outside it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"

namespace qlm {

// The error for a path component that is a link or another special file.
inline const ErrorKind kErrNotRegular{
    "not a regular file (a link, junction or cloud placeholder); left alone"};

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

// Opens directory `rel` ("" or "." for the root itself) beneath the folder
// root `root`. No component may be a symbolic link (kErrNotRegular). With
// `create`, missing directories are made with `mode`.
Result<UniqueFd> openDirBeneath(const std::string& root, std::string_view rel, bool create,
                                unsigned mode = 0755);

// The parent directory of `rel` beneath `root`, and the last component.
struct ParentDir {
  UniqueFd fd;
  std::string name;
};
Result<ParentDir> openParentBeneath(const std::string& root, std::string_view rel, bool create,
                                    unsigned mode = 0755);

// renameat2 with RENAME_NOREPLACE: fails with EEXIST instead of replacing.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to);

// Copies an open file into a new file `name` in `dir`, created exclusively
// with `mode` and synced; a partial copy is removed on failure.
Status copyIntoNew(int srcFd, int dir, const std::string& name, unsigned mode,
                   const std::string& displayPath);

}  // namespace qlm
