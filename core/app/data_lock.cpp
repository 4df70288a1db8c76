#include "core/app/data_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"

namespace qlm {
namespace {

constexpr Duration kRetryEvery = std::chrono::milliseconds(50);

const char* useName(DataDirUse use) { return use == DataDirUse::engine ? "engine" : "command"; }

// Who holds the lock, as its file names it. `use` is empty while the holder
// has not written its name yet (it writes it just after taking the lock).
struct Holder {
  long pid = 0;
  std::optional<DataDirUse> use;
};

Holder readHolder(int fd) {
  char buf[64];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  buf[n] = '\0';
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(buf, &end, 10);
  if (end == buf || errno != 0 || pid <= 0 || *end != ' ') return {};
  const std::string word = trimSpace(std::string_view(end + 1));
  Holder h;
  h.pid = pid;
  if (word == "engine") h.use = DataDirUse::engine;
  if (word == "command") h.use = DataDirUse::command;
  return h;
}

// The holder's process ID when it names one that exists here (a holder in
// another PID namespace may name a number this system does not use).
std::string processText(long pid) {
  if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) < 0 && errno != EPERM)) return "";
  return strf(", process %ld", pid);
}

Error inUse(const std::string& dir, const Holder& h) {
  const std::string where = dir + processText(h.pid);
  if (h.use == DataDirUse::command) {
    return Error(kErrDataDirInUse, strf("A qlm command is still using this data folder (%s). Try again once it has "
                                        "finished.",
                                        where.c_str()));
  }
  return Error(kErrDataDirInUse, strf("Quillmoor is already running for this data folder (%s). Use that copy, or "
                                      "quit it and try again.",
                                      where.c_str()));
}

// Errors of file systems that keep no locks.
bool noLocksHere(int e) { return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL; }

}  // namespace

DataDirLock& DataDirLock::operator=(DataDirLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

DataDirLock::~DataDirLock() { release(); }

void DataDirLock::release() {
  if (!fd_.valid()) return;
  // Still held here: the file stops naming this process before the lock
  // goes, so nobody reads a name that is no longer true.
  // A failure is harmless: the next holder writes its own name over it.
  const int rc = ::ftruncate(fd_.get(), 0);
  (void)rc;
  fd_.reset();
}

Result<DataDirLock> lockDataDir(const std::string& dir, DataDirUse use, Duration commandWait) {
  QLM_TRY(mkdirAll(dir, 0700));
  const std::string path = joinPath(dir, kDataLockFile);
  const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return Error::wrap("cannot lock the data folder", Error::sys("open", path, errno));
  UniqueFd fd(raw);
  const Clock::time_point deadline = Clock::now() + commandWait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (noLocksHere(e)) {
      logf("data folder %s: the file system keeps no locks (%s); nothing stops a second copy from using it",
           dir.c_str(), errnoText(e).c_str());
      return DataDirLock();
    }
    if (e != EWOULDBLOCK) return Error::wrap("cannot lock the data folder", Error::sys("flock", path, e));
    const Holder h = readHolder(fd.get());
    // A one-shot command ends soon; a holder that has not named itself yet
    // is given the same time to do so.
    if (h.use != DataDirUse::engine && Clock::now() < deadline) {
      std::this_thread::sleep_for(kRetryEvery);
      continue;
    }
    return inUse(dir, h);
  }
  const std::string name = strf("%ld %s\n", static_cast<long>(::getpid()), useName(use));
  if (::ftruncate(fd.get(), 0) < 0 ||
      ::pwrite(fd.get(), name.data(), name.size(), 0) != static_cast<ssize_t>(name.size())) {
    // Held all the same; a refused opener then cannot name this process.
    logf("data folder %s: cannot write the lock's holder: %s", dir.c_str(), errnoText(errno).c_str());
  }
  return DataDirLock(std::move(fd));
}

}  // namespace qlm
