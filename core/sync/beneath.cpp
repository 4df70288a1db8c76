/*
 * Opens, creates and renames names relative to directory descriptors, copies a file and walks a
 * tree without recursion. openParentBeneath uses openDirBeneath for the directory part, and that
 * calls stepInto for each component, each time from the directory opened before. The walk keeps a
 * stack of frames, one per directory on the way down: next() reads the top one and pops it when
 * done, and enter() pushes one. All frames share the path buffer rel_.
 */
#include "core/sync/beneath.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/base/paths.h"
#include "core/base/text.h"

namespace qlm {

namespace {

// Opens component `name` of directory `dir` as a directory without
// following a link; creates it first when asked.
Result<UniqueFd> stepInto(int dir, const std::string& name, bool create, unsigned mode, const std::string& shown) {
  // The first pass may find the name missing and create it; the second opens what is there now.
  // EEXIST is accepted because someone else may have made the name in between, and the second open
  // still refuses a link.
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
    // With both open flags set a link can fail as ELOOP or ENOTDIR, so the name itself is looked
    // at. A plain file in the way keeps its ENOTDIR error.
    if (e == ELOOP || e == ENOTDIR) {
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        return Error(kErrNotRegular);
      }
      if (e == ELOOP) return Error(kErrNotRegular);
    }
    return Error::sys("open", shown, e);
  }
  return Error::sys("open", shown, ENOENT);
}

}  // namespace

Result<UniqueFd> openDirBeneath(const std::string& root, std::string_view rel, bool create, unsigned mode) {
  int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return Error::sys("open", root, errno);
  UniqueFd cur(rfd);
  if (rel.empty() || rel == ".") return cur;
  std::string shown = root;
  for (const std::string& part : splitString(rel, '/')) {
    if (part.empty() || part == ".") continue;
    // O_NOFOLLOW does not stop "..", which is a real directory and could lead above the root.
    if (part == "..") return Error("bad path");
    shown = joinPath(shown, part);
    auto next = stepInto(cur.get(), part, create, mode, shown);
    if (!next) return next.error();
    cur = std::move(next.value());
  }
  return cur;
}

Result<ParentDir> openParentBeneath(const std::string& root, std::string_view rel, bool create, unsigned mode) {
  std::string clean = cleanPath(rel);
  // The root itself is refused too, as it has no parent beneath the root. "a/b.txt" gives
  // directory "a" and name "b.txt"; the last component is not looked at here.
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

int renameExchange(int dir, const char* a, const char* b) {
  return static_cast<int>(::syscall(SYS_renameat2, dir, a, dir, b, RENAME_EXCHANGE));
}

Status copyIntoNew(int srcFd, int dir, const std::string& name, unsigned mode, const std::string& displayPath) {
  int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return Error::sys("open", displayPath, errno);
  UniqueFd outFd(out);
  // Used only once O_EXCL has created the name, so no older file is removed. The error number is
  // passed by value because unlinkat may change errno.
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
    // write may take fewer bytes than offered: after 4096 of 65536, off is 4096 and 61440 remain.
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

// Two is the least that works, since the root and the directory being read both stay open. An
// unusable root still gets a frame, so next() gives kIncomplete once and then kDone.
TreeWalk::TreeWalk(UniqueFd root, size_t maxOpen) : maxOpen_(maxOpen < 2 ? 2 : maxOpen) {
  rel_.reserve(256);
  struct stat st;
  if (!root.valid() || ::fstat(root.get(), &st) != 0) {
    Frame f;
    f.incomplete = true;
    frames_.push_back(std::move(f));
    return;
  }
  const int fd = root.release();
  Frame f;
  f.dir = ::fdopendir(fd);
  if (!f.dir) {
    ::close(fd);
    f.incomplete = true;
  } else {
    ++open_;
  }
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  frames_.push_back(std::move(f));
}

TreeWalk::~TreeWalk() {
  for (Frame& f : frames_) closeFrame(f);
}

int TreeWalk::dirFd() const { return frames_.empty() ? -1 : frameFd(frames_.back()); }

void TreeWalk::closeFrame(Frame& f) {
  if (f.dir) {
    ::closedir(f.dir);
    f.dir = nullptr;
    --open_;
  } else if (f.fd >= 0) {
    ::close(f.fd);
    f.fd = -1;
    --open_;
  }
}

// readdir goes on from where next() stopped, so names already given are not stored. A frame opened
// again has its names in rest and is only closed.
void TreeWalk::evict(Frame& f) {
  if (f.dir) {
    for (;;) {
      errno = 0;
      dirent* de = ::readdir(f.dir);
      if (!de) {
        if (errno != 0) f.incomplete = true;
        break;
      }
      std::string_view n(de->d_name);
      if (n == "." || n == "..") continue;
      f.rest.push_back({std::string(n), de->d_type});
    }
  }
  closeFrame(f);
}

// With maxOpen_ 2 and the root, "a" and "a/b" open, open_ is 3, so "a" is evicted and the loop
// stops.
void TreeWalk::makeRoom() {
  // The root (the base for opening again) and the top (being read) stay.
  for (size_t i = 1; open_ > maxOpen_ && i + 1 < frames_.size(); ++i) {
    if (frames_[i].dir || frames_[i].fd >= 0) evict(frames_[i]);
  }
}

bool TreeWalk::reopenTop() {
  // Finds the nearest ancestor still open. If only the root is open among four frames, from goes
  // 3, 2, 1, and frames 1 to 3 are opened in turn.
  size_t from = frames_.size() - 1;
  while (from > 0 && !frames_[from - 1].dir && frames_[from - 1].fd < 0) --from;
  if (from == 0) return false;  // the root itself is gone
  int cur = frameFd(frames_[from - 1]);
  for (size_t j = from; j < frames_.size(); ++j) {
    Frame& f = frames_[j];
    int fd = ::openat(cur, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
      ::close(fd);
      return false;  // moved or replaced meanwhile
    }
    f.fd = fd;
    ++open_;
    cur = fd;
    // With at least two slots, a shallower frame is evicted and not the one just opened, so cur
    // stays usable.
    makeRoom();
  }
  return true;
}

TreeWalk::Step TreeWalk::next() {
  while (!frames_.empty()) {
    Frame& f = frames_.back();
    if (f.dir) {
      errno = 0;
      dirent* de = ::readdir(f.dir);
      if (de) {
        std::string_view n(de->d_name);
        if (n == "." || n == "..") continue;
        // rel_ may still hold a deeper path. In "a" relLen is 1, and entry "b.txt" gives "a/b.txt"
        // with nameAt_ 2.
        rel_.resize(f.relLen);
        if (f.relLen != 0) rel_ += '/';
        nameAt_ = rel_.size();
        rel_ += n;
        type_ = de->d_type;
        return kItem;
      }
      if (errno != 0) f.incomplete = true;
      closeFrame(f);
    } else if (f.nextRest < f.rest.size()) {
      if (f.fd < 0 && !reopenTop()) {
        f.incomplete = true;
        f.rest.clear();
      } else {
        Pending& p = f.rest[f.nextRest++];
        rel_.resize(f.relLen);
        if (f.relLen != 0) rel_ += '/';
        nameAt_ = rel_.size();
        rel_ += p.name;
        type_ = p.type;
        std::string().swap(p.name);
        return kItem;
      }
    }
    // The directory is done.
    const bool incomplete = f.incomplete;
    // Restores the directory's own path, which the caller reads after kIncomplete.
    rel_.resize(f.relLen);
    nameAt_ = f.nameAt;
    closeFrame(f);
    frames_.pop_back();
    if (incomplete) return kIncomplete;
  }
  return kDone;
}

// The emptied frame stays until next() pops it. After a successful enter() this skips the entered
// directory, not its parent.
void TreeWalk::leave() {
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  closeFrame(f);
  f.rest.clear();
  f.nextRest = 0;
}

// Must come before leave(), which closes the descriptor that the name is opened against.
bool TreeWalk::enter() {
  if (frames_.empty()) {
    errno = EBADF;
    return false;
  }
  const int fd = ::openat(frameFd(frames_.back()), name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  DIR* d = ::fstat(fd, &st) == 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  Frame f;
  f.dir = d;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.relLen = rel_.size();
  f.nameAt = nameAt_;
  f.name.assign(name());
  ++open_;
  frames_.push_back(std::move(f));
  makeRoom();
  return true;
}

}  // namespace qlm
