#include "core/sync/beneath.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/paths.h"
#include "core/base/text.h"

namespace qlm {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Opens component `name` of directory `dir` as a directory without
// following a link; creates it first when asked.
Result<UniqueFd> stepInto(int dir, const std::string& name, bool create, unsigned mode,
                          const std::string& shown) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    int e = errno;
    if (e == ENOENT && create && attempt == 0) {
      if (::mkdirat(dir, name.c_str(), mode) < 0 && errno != EEXIST) {
        return Error::sys("mkdir", shown, errno);
      }
      continue;
    }
    if (e == ELOOP || e == ENOTDIR) {
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
          !S_ISREG(st.st_mode)) {
        return Error(kErrNotRegular);
      }
      if (e == ELOOP) return Error(kErrNotRegular);
    }
    return Error::sys("open", shown, e);
  }
  return Error::sys("open", shown, ENOENT);
}

}  // namespace

Result<UniqueFd> openDirBeneath(const std::string& root, std::string_view rel, bool create,
                                unsigned mode) {
  int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return Error::sys("open", root, errno);
  UniqueFd cur(rfd);
  if (rel.empty() || rel == ".") return cur;
  std::string shown = root;
  for (const std::string& part : splitString(rel, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return Error("bad path");
    shown = joinPath(shown, part);
    auto next = stepInto(cur.get(), part, create, mode, shown);
    if (!next) return next.error();
    cur = std::move(next.value());
  }
  return cur;
}

Result<ParentDir> openParentBeneath(const std::string& root, std::string_view rel, bool create,
                                    unsigned mode) {
  std::string clean = cleanPath(rel);
  if (clean == "." || clean == ".." || hasPrefix(clean, "../") || isAbsPath(clean)) {
    return Error("bad path");
  }
  std::string dir = dirName(clean);
  auto fd = openDirBeneath(root, dir == "." ? "" : dir, create, mode);
  if (!fd) return fd.error();
  return ParentDir{std::move(fd.value()), baseName(clean)};
}

int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, RENAME_NOREPLACE));
}

Status copyIntoNew(int srcFd, int dir, const std::string& name, unsigned mode,
                   const std::string& displayPath) {
  int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return Error::sys("open", displayPath, errno);
  UniqueFd outFd(out);
  auto fail = [&](const char* op, int e) -> Status {
    ::unlinkat(dir, name.c_str(), 0);
    return Error::sys(op, displayPath, e);
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(srcFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", errno);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("write", errno);
      }
      off += w;
    }
  }
  if (::fsync(out) < 0) return fail("sync", errno);
  if (::close(outFd.release()) < 0) return fail("close", errno);
  return {};
}

}  // namespace qlm
