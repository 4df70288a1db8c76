// FolderState: one synced folder on this computer, for as long as it is
// synced here. It holds the folder's index (one Entry per path, tombstones
// included) with its generation, the identity marker that tells the synced
// directory from an unmounted drive's empty mount point or a replacement,
// and the safety state of the last scan. It also owns the folder's task,
// which scans the folder at start, after changes seen by the watcher, and
// every two minutes (folder_scan.cpp).
//
// States of the safety machine, set only by scans (`problem_` names them):
//   healthy        no problem; the scan records new versions and, after the
//                  2 s wait, deletions; the identity is recorded.
//   not found      the path is missing or not a directory: no walk at all.
//   not this one   the directory's identity differs from the recorded one
//                  and it lacks indexed items: no walk, pending deletions
//                  forgotten, nothing is written into it.
//   unreadable     the folder could not be read whole, or changed during
//                  the walk: what was found is recorded, nothing deleted.
//   emptied        nothing present while the index lists files: nothing
//                  deleted, peers' new files refused, their deletions taken.
//
// Locks. `mu_` guards the index and the safety state and is held by a scan
// for its whole walk, and by each step that applies a peer's change. What
// other threads read often (generation, problem text, file and byte counts)
// is published under the small `statMu_` when a scan or a change ends, so
// Gen, Problem and counts never wait behind a long scan. Order: the
// engine's mutex, then `mu_`, then `statMu_`. The change callback is never
// run with `mu_` held.
//
// Threads. start() runs the task on its own thread (plus the watcher's);
// stop() asks it to end (a scan under way stops at its next item) and
// join() waits for it. The destructor does both. Every other operation may
// be called from any thread.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/stream.h"
#include "core/base/sync.h"
#include "core/sync/beneath.h"
#include "core/sync/case_rules.h"
#include "core/sync/entry.h"
#include "core/sync/folder.h"
#include "core/sync/folder_index.h"
#include "core/sync/trash.h"

namespace qlm {

class Watcher;

// Errors that the apply steps and the pull test by identity.
inline const ErrorKind kErrNotThisFolder{
    "this isn't the folder that was synced (is a drive or share not connected?), so nothing is written into it"};
inline const ErrorKind kErrFolderEmptied{"this folder is empty on this device, so nothing is copied into it"};
inline const ErrorKind kErrNoLongerSynced{"the folder is no longer synced"};
inline const ErrorKind kErrCaseClash{"a name that differs only in case is in the way"};
inline const ErrorKind kErrFolderPaused{"the folder is paused"};
// kErrNotRegular (beneath.h): neither a file nor a directory.

// The problem texts a scan sets.
inline constexpr const char* kProblemNotFound = "Folder not found on this device. Nothing is synced until it is back.";
inline constexpr const char* kProblemNotThisFolder =
    "This isn't the folder that was synced (is a drive or share not connected?). Nothing is synced until it is back.";
inline constexpr const char* kProblemUnreadable =
    "Can't read this folder on this device. Nothing is deleted elsewhere until it can be read.";
inline constexpr const char* kProblemEmptied =
    "This folder is empty on this device, so nothing was deleted on your other devices and nothing is copied "
    "into it. Delete the files on another device if you meant to.";

// What `look` found at one path. `err` is set for a case clash (then
// `clash` is the relative path of the name on disk), for something that is
// neither a file nor a directory, and for a failure to look; an absent path
// is no error.
struct LookResult {
  bool exists = false;
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;  // ns since 1970
  std::optional<Error> err;
  std::string clash;
};

struct RefreshResult {
  std::optional<Entry> entry;  // the local entry after the refresh
  LookResult look;
};

// Stand-ins for tests and benchmarks; the program passes none.
struct FolderOptions {
  DirReader* reader = nullptr;     // the file system's case rules; null: the system's
  std::function<int64_t()> clock;  // wall clock in ns since 1970; empty: the system's
  // The clock that dates files on disk (the age of leftover temporaries),
  // which a clock offset of the engine does not move; empty: the system's.
  std::function<int64_t()> systemClock;
  std::shared_ptr<Trash> trash;    // the data directory's trash; null: one of the folder's own
};

struct FolderCounts {
  int64_t files = 0;  // live entries that are not directories
  int64_t bytes = 0;
};

class FolderState {
 public:
  using Changed = std::function<void()>;

  // Creates the state of folder `f` with its index and identity marker
  // loaded from `dataDir`/index. `me` is this device's ID; `changed` runs
  // (never under the folder's lock) after a scan changed the index or the
  // problem. Fails only for a folder ID that is not safe as a file name.
  static Result<std::shared_ptr<FolderState>> newFolderState(const std::string& dataDir, const std::string& me,
                                                             Changed changed, const Folder& f, FolderOptions opts = {});
  ~FolderState();
  FolderState(const FolderState&) = delete;
  FolderState& operator=(const FolderState&) = delete;

  const Folder& folder() const { return folder_; }
  const std::string& id() const { return folder_.ID; }
  const std::string& label() const { return folder_.Label; }
  // The label with control characters escaped, for log lines.
  const std::string& logLabel() const { return logLabel_; }
  const std::string& path() const { return folder_.Dir; }
  const std::string& indexFile() const { return indexFile_; }
  const std::string& rootFile() const { return rootFile_; }
  const std::string& dataDir() const { return dataDir_; }
  // This device's ID.
  const std::string& me() const { return me_; }
  // The trash that keeps the files a peer's change replaces or deletes.
  Trash& trash() const { return *trash_; }

  // ---- the task ----
  void start();
  void stop();
  void join();
  // Asks for a scan without waiting; merged with one already asked for.
  void requestScan() { scanReq_.send(); }
  // Watches the directory `dir` for changes (a scan does this for every
  // directory it walks; a pull for one it makes).
  void addWatchLocked(const std::string& dir) REQUIRES(mu_);
  // One scan. Only the task calls it, except in tests and benchmarks while
  // no task runs.
  void scan() EXCLUDES(mu_);
  // Fired when the first scan has finished, whatever its outcome.
  StopSignal& scanned() { return scanned_; }
  StopSignal& stopSignal() { return stop_; }

  // ---- published state (never waits for a scan) ----
  int64_t gen() const EXCLUDES(statMu_);
  std::string problem() const EXCLUDES(statMu_);
  FolderCounts counts() const EXCLUDES(statMu_);

  // ---- index ----
  // An independent copy of the whole index.
  FolderIndex snapshot() EXCLUDES(mu_);
  // Writes the index if it changed since it was last written. A failed
  // write keeps it marked changed, so the next save tries again; the first
  // failure of a run of failures is logged.
  Status save() EXCLUDES(mu_);
  Status saveLocked() REQUIRES(mu_);
  // A new generation (the current time) and the index marked changed.
  void bumpLocked() REQUIRES(mu_);
  // The folder stops being synced here: from now on nothing is saved,
  // recorded or written.
  void setRemoved() EXCLUDES(mu_);
  // The same flag without taking `mu_`, for callers that hold the engine's
  // lock; setRemoved() later makes sure no write is still under way.
  void markRemoved() { removed_.store(true); }
  // A paused folder is neither pulled nor served. Pausing closes every
  // stream registered with the folder, so its transfers stop at once.
  void setPaused(bool paused) EXCLUDES(streamMu_);
  bool paused() const { return paused_.load(); }
  // Registers a stream that carries this folder's files until
  // removeStream; false (nothing registered) while the folder is paused.
  bool addStream(Stream* s) EXCLUDES(streamMu_);
  void removeStream(Stream* s) EXCLUDES(streamMu_);
  bool removed() const { return removed_.load(); }
  // Raises the Base of a live entry to `base` (no new generation).
  void adoptBase(std::string_view rel, int64_t base) EXCLUDES(mu_);
  // A new generation with the same entries, announced to every peer: a
  // peer that pulled this index before its own change lost to it pulls
  // again and takes the winning versions.
  void announceAgain() EXCLUDES(mu_);
  // Records `identity` as the synced directory's identity.
  void adoptRootLocked(const std::string& identity) REQUIRES(mu_);
  // None, or why nothing may be written into the folder now.
  Status checkRootLocked(bool acceptEmptied) REQUIRES(mu_);
  // Live entries that the disk does not match.
  int lackingLocked() REQUIRES(mu_);

  // The single-path look before a peer's change is applied.
  LookResult look(std::string_view rel);
  RefreshResult refreshLocked(std::string_view rel) REQUIRES(mu_);

  // For the apply steps: the local entry, and recording a peer's entry
  // (followed by bumpLocked).
  std::optional<Entry> entryLocked(std::string_view rel) const REQUIRES(mu_) { return files_.get(rel); }
  void recordLocked(std::string_view rel, const Entry& e) REQUIRES(mu_) { files_.put(rel, e); }
  bool emptiedLocked() const REQUIRES(mu_) { return emptied_; }
  // Calls f(std::string_view path, const Entry&) for every entry.
  template <class F>
  void forEachLocked(F&& f) const REQUIRES(mu_) {
    files_.forEach(std::forward<F>(f));
  }
  const std::string& rootIDLocked() const REQUIRES(mu_) { return rootID_; }

  // How long the task waits before its next scan when nothing asks for
  // one sooner: 0 for the 2-minute period, else a follow-up.
  Duration followUp() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return followUp_;
  }

  // The mutex the *Locked calls require, for a caller that makes several of
  // them under one hold: MutexLock lock(folder.mutex()).
  Mutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }

  // The folder's wall clock in whole seconds since 1970 (the trash's stamps).
  time_t wallSeconds() const { return static_cast<time_t>(now() / 1'000'000'000); }

  // Runs f() with `mu_` held.
  template <class F>
  auto withLock(F&& f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return f();
  }

 private:
  struct ScanPass;
  FolderState(const std::string& dataDir, const std::string& me, Changed changed, const Folder& f, FolderOptions opts);
  int64_t now() const { return clock_ ? clock_() : nowNanos(); }
  int64_t systemNow() const { return systemClock_ ? systemClock_() : nowNanos(); }
  void load();
  void run();
  void walk(ScanPass& pass) REQUIRES(mu_);
  void finishScan(ScanPass& pass) REQUIRES(mu_);
  void publishLocked() REQUIRES(mu_) EXCLUDES(statMu_);
  // The Base of a new local version that replaces `old` (if any).
  static int64_t newBase(const FolderIndex::Rec* old, int64_t mtime);
  // Records a version found on this computer; `old` is the path's record
  // (from find), or null.
  void recordLocalLocked(std::string_view rel, const FolderIndex::Rec* old, int64_t size, int64_t mtime, bool dir)
      REQUIRES(mu_);

  // Constant after construction.
  const Folder folder_;
  const std::string me_;
  const std::string dataDir_;
  const std::string indexFile_;
  const std::string rootFile_;
  const std::string refillFile_;  // there while refilling_: a restart keeps it
  const std::string logLabel_;  // the label with control characters escaped
  const Changed changed_;
  DirReader& reader_;
  const std::function<int64_t()> clock_;
  const std::function<int64_t()> systemClock_;
  const std::shared_ptr<Trash> trash_;

  // Safe on their own.
  Wakeup scanReq_;
  StopSignal stop_;
  StopSignal scanned_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> removed_{false};
  std::atomic<bool> foldCase_{false};
  std::once_flag scannedOnce_;

  // Set and cleared by the task's thread.
  std::unique_ptr<Watcher> watcher_ GUARDED_BY(mu_);
  bool watchLimitLogged_ GUARDED_BY(mu_) = false;
  // Touched only by the task's thread (or the single caller of scan()).
  bool beyondLimitsLogged_ = false;  // items beyond the path limits were reported
  std::thread task_;
  Mutex joinMu_;

  Mutex mu_;
  FolderIndex files_ GUARDED_BY(mu_);
  int64_t gen_ GUARDED_BY(mu_) = 0;
  bool dirty_ GUARDED_BY(mu_) = false;
  bool saveFailing_ GUARDED_BY(mu_) = false;
  std::map<std::string, int64_t, std::less<>> missing_ GUARDED_BY(mu_);
  std::string problem_ GUARDED_BY(mu_);
  std::string rootID_ GUARDED_BY(mu_);
  bool emptied_ GUARDED_BY(mu_) = false;
  // After a scan found the folder emptied, the user may be copying it back:
  // no deletion is recorded while missing paths keep coming back or new
  // files keep appearing. Ends at a scan that saw nothing of the kind for
  // kDeleteWait; only then do the paths still missing start the ordinary
  // wait before their deletion is recorded.
  bool refilling_ GUARDED_BY(mu_) = false;
  void setRefillingLocked(bool on) REQUIRES(mu_);
  size_t refillMissing_ GUARDED_BY(mu_) = 0;   // paths missing at the previous scan
  int64_t refillChanged_ GUARDED_BY(mu_) = 0;  // scan time of the last change seen
  // When the task scans next without a request: a follow-up after fresh
  // files or waiting deletions. Future-dated files alone back off.
  Duration followUp_ GUARDED_BY(mu_){0};
  Duration futureBackoff_ GUARDED_BY(mu_){0};

  // A leaf: nothing is taken under it.
  Mutex streamMu_;
  std::atomic<bool> paused_{false};
  std::set<Stream*> streams_ GUARDED_BY(streamMu_);

  mutable Mutex statMu_;
  int64_t pubGen_ GUARDED_BY(statMu_) = 0;
  std::string pubProblem_ GUARDED_BY(statMu_);
  FolderCounts pubCounts_ GUARDED_BY(statMu_);
};

// The follow-up scan after one that left something for later comes when
// the first of those things can be recorded, `wait` ns after the scan (a
// too-fresh file turning kMTimeWindow old, a missing path turning 2 s),
// plus a margin for the file system's coarse clock; never sooner than
// kFollowUpSoonest, so a clock that steps back cannot make the task spin,
// and never later than kFollowUpLatest.
inline constexpr Duration kFollowUpMargin = 10ms;
inline constexpr Duration kFollowUpSoonest = 50ms;
inline constexpr Duration kFollowUpLatest = 2500ms;
Duration followUpAfter(int64_t wait);

// The identity of the directory at `path` (following a link): its inode
// number in decimal, or "" when it cannot be examined or is not a directory.
std::string folderIdentity(const std::string& path);

// Whether `err` is, or wraps, an error that ends a whole pull: the folder
// is no longer synced, is not the folder that was synced, or is emptied.
bool stopsPull(const Error& err);

}  // namespace qlm
