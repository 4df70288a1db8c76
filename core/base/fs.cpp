/*
 * Reads, replaces, creates and removes files with plain system calls and returns failures as
 * Errors that name the operation and the path. writeFileAtomic works on a temporary file beside
 * the target, so a reader of the path sees the old content or the new, and it ends with fsyncDir
 * on the parent. The temporary name is fixed for each path, so callers must keep to one writer per
 * path at a time.
 */
#include "core/base/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/base/fd.h"
#include "core/base/paths.h"

namespace qlm {

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::sys("open", path, errno);
  UniqueFd owned(fd);
  return readAll(fd, std::numeric_limits<size_t>::max(), path);
}

Status fsyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::sys("open", path, errno);
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  // Some file systems cannot sync directories; that is not a failed write.
  if (rc < 0 && e != EINVAL && e != EROFS) return Error::sys("sync", path, e);
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) < 0 && errno != ENOENT) return Error::sys("remove", tmp, errno);
  // If another process creates the name between the unlink and this call, O_EXCL makes the open
  // fail instead of writing into that file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::sys("open", tmp, errno);
  // Takes errno as an argument so that it is read before close and unlink can change it. For use
  // only while fd is open; the later steps clean up by themselves, so fd is not closed twice.
  auto fail = [&](const char* op, int e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::sys(op, tmp, e);
  };
  // The umask may have narrowed the mode; the file gets exactly `mode`.
  if (::fchmod(fd, mode) < 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a power cut could leave the final name on
  // an empty or partial file.
  if (::fsync(fd) < 0) return fail("sync", errno);
  if (::close(fd) < 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::sys("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error("rename " + tmp + " " + path + ": " + errnoText(e));
  }
  // An error from here means the new content is already in place but may not survive a power cut.
  return fsyncDir(dirName(path));
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::sys("mkdir", path, ENOTDIR);
  }
  // The missing parents, found upwards without recursion and kept as
  // lengths of the cleaned path, so a deep path costs no copy per level.
  const std::string clean = cleanPath(path);
  std::vector<size_t> missing;
  std::string prefix;
  // Walks from the longest parent up to the first that exists. For "/a/b/c" with only "/a" present
  // it stores 4, the length of "/a/b", then finds "/a" and stops.
  for (size_t end = clean.size();;) {
    const size_t slash = end == 0 ? std::string::npos : clean.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) break;  // "." or "/" is there
    end = slash;
    prefix.assign(clean, 0, end);
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error::sys("mkdir", prefix, ENOTDIR);
      break;
    }
    missing.push_back(end);
  }
  auto make = [&](const std::string& dir) -> Status {
    if (::mkdir(dir.c_str(), mode) < 0) {
      int e = errno;
      // Another thread or process may have created the directory since the stat; that counts as
      // success.
      if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return Error::sys("mkdir", dir, e);
    }
    return {};
  };
  // The lengths were stored longest first, so going backwards creates each parent before its
  // child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    prefix.assign(clean, 0, *it);
    QLM_TRY(make(prefix));
  }
  return make(path);
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return Error::sys("remove", path, errno);
  return {};
}

std::string homeDir() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) {
    // pw_dir points into buf, so it is copied into the returned string before buf goes away.
    return res->pw_dir;
  }
  return "";
}

}  // namespace qlm
