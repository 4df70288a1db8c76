// Very deep directory trees for tests: built and removed relative to open
// directories (their full paths are longer than the kernel takes), never by
// recursion; the descriptors the process holds; and a lowered descriptor
// limit for the span of a test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace qlm::testing {

// A relative path of `depth` components, each `name`.
inline std::string nestedPath(size_t depth, const std::string& name) {
  std::string p = name;
  for (size_t i = 1; i < depth; ++i) p += "/" + name;
  return p;
}

// A relative path of exactly `bytes` bytes: 200-byte directory names and a
// shorter last one.
inline std::string pathOfBytes(size_t bytes) {
  std::string p;
  while (bytes - p.size() > 255) p += std::string(200, 'x') + "/";
  return p + std::string(bytes - p.size(), 'y');
}

// Descriptors open in this process now.
inline int openFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* de = ::readdir(d)) n += de->d_name[0] != '.';
    ::closedir(d);
    --n;  // the listing's own
  }
  return n;
}

// Lowers the soft descriptor limit to what is open now plus `headroom`,
// and puts it back when it goes.
class ScopedFdLimit {
 public:
  explicit ScopedFdLimit(int headroom) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = static_cast<rlim_t>(openFds() + headroom);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ~ScopedFdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  ScopedFdLimit(const ScopedFdLimit&) = delete;
  ScopedFdLimit& operator=(const ScopedFdLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// Makes `levels` nested directories named `name` beneath directory `top`
// (made if missing). Each level also holds the files `files` (empty,
// dated an hour ago), some made before its subdirectory and some after, so
// a walk meets files on both sides of it in readdir order.
inline void makeChain(const std::string& top, int levels, const std::string& name,
                      const std::vector<std::string>& files = {}) {
  ASSERT_TRUE(::mkdir(top.c_str(), 0755) == 0 || errno == EEXIST) << top;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << top;
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  auto makeFiles = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < files.size(); ++i) {
      int f = ::openat(fd, files[i].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0) << std::strerror(errno);
      ASSERT_EQ(::futimens(f, old), 0);
      ::close(f);
    }
  };
  for (int i = 0; i < levels; ++i) {
    makeFiles(0, files.size() / 2);
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << "level " << i << ": " << std::strerror(errno);
    makeFiles(files.size() / 2, files.size());
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << "level " << i << ": " << std::strerror(errno);
    fd = next;
  }
  ::close(fd);
}

// Removes directory `top` with everything in it, however deep, holding two
// descriptors: each directory's subdirectories are first moved up next to
// it, then its files and itself are removed.
inline void removeTree(const std::string& top) {
  const std::string parentPath = top.substr(0, top.rfind('/'));
  int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  std::vector<std::string> todo{top.substr(top.rfind('/') + 1)};
  unsigned hoisted = 0;
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      ::unlinkat(parent, name.c_str(), 0);
      continue;
    }
    ::fchmod(fd, 0755);
    std::vector<std::pair<std::string, bool>> entries;
    if (DIR* d = ::fdopendir(::dup(fd))) {
      while (dirent* de = ::readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        struct stat st;
        const bool dir = ::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(de->d_name, dir);
      }
      ::closedir(d);
    }
    for (const auto& [entry, dir] : entries) {
      if (!dir) {
        ::unlinkat(fd, entry.c_str(), 0);
        continue;
      }
      std::string up = ".qlmtest-hoisted-" + std::to_string(++hoisted);
      if (::renameat(fd, entry.c_str(), parent, up.c_str()) == 0) todo.push_back(up);
    }
    ::close(fd);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
  ::close(parent);
}

}  // namespace qlm::testing
