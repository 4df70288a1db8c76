// One core per data directory. Two cores on one directory (the desktop
// program and a `qlm run` of the same user, say) would both scan, pull and
// save the same indexes and configuration. Whoever opens the directory
// first takes an exclusive lock on the file "qlm.lock" inside it and keeps
// it while it uses the directory; the kernel drops the lock when the
// process ends in any way, so a crash never leaves a stale lock behind.
//
// The file names its holder, "PID engine" or "PID command", for the text
// a refused opener shows. A one-shot `qlm` command holds the lock for a
// moment only: an opener that finds one waits for it a little instead of
// failing.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/result.h"
#include "core/base/sync.h"

namespace qlm {

inline constexpr const char* kDataLockFile = "qlm.lock";
// The directory is held by another running core (or a one-shot command
// that did not end within the wait).
inline const ErrorKind kErrDataDirInUse{"Quillmoor is already running for this data folder"};

// What the holder uses the directory for.
enum class DataDirUse {
  engine,   // a core that runs: the desktop program or `qlm run`
  command,  // one `qlm` command run on the directory and ended
};

// How long an opener waits for a one-shot command holding the lock.
inline constexpr Duration kCommandLockWait = std::chrono::seconds(10);

// A held lock on a data directory. Moving it moves the lock; destroying it
// clears the holder's name from the file and releases the lock.
class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(UniqueFd fd) : fd_(std::move(fd)) {}
  DataDirLock(DataDirLock&&) noexcept = default;
  DataDirLock& operator=(DataDirLock&& o) noexcept;
  ~DataDirLock();
  // Whether a lock is held (a file system without locks holds none).
  bool held() const { return fd_.valid(); }

 private:
  void release();
  UniqueFd fd_;
};

// Locks `dir` for `use`, creating the directory (0700) and the lock file
// when missing. A directory held by a one-shot command is waited for up to
// `commandWait`; one held by a core that runs, or still held after the
// wait, is an error of kind kErrDataDirInUse whose text names the holder's
// process and what the user can do. A file system that has no locks is
// logged and the directory used unlocked.
Result<DataDirLock> lockDataDir(const std::string& dir, DataDirUse use, Duration commandWait = kCommandLockWait);

}  // namespace qlm
