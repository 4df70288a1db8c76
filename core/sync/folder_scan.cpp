// The scan of one folder and its safety rules: nothing is recorded as
// deleted unless the walk saw the folder whole, the directory is the one
// that was synced, something is still present, and the path stayed missing
// for 2 seconds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/sync/beneath.h"
#include "core/sync/folder_state.h"
#include "core/sync/names.h"

namespace qlm {

namespace {
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kDeleteWait = 2 * kSecond;
constexpr int64_t kFutureSlack = 2 * kSecond;
constexpr int64_t kTempMaxAge = 24 * 3600 * kSecond;
constexpr Duration kFollowUpMax = std::chrono::minutes(2);

int64_t nanos(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec; }
}  // namespace

struct FolderState::ScanPass {
  int64_t scanTime = 0;    // the engine's clock
  int64_t systemTime = 0;  // the system's clock, which dates the files
  std::string prevProblem;  // the problem before this scan
  bool emptiedBefore = false;
  std::set<std::string, std::less<>> protectedPaths;
  bool protectAll = false;  // "." is protected
  int64_t present = 0;
  bool changed = false;
  bool freshRecent = false;      // a file modified just now was left for later
  int64_t youngest = INT64_MAX;  // the age of the freshest such file
  bool freshFuture = false;      // a file dated a little ahead was left for later
  bool aborted = false;          // the folder is stopping; the walk is incomplete
  bool beyondLimits = false;     // something too deep or too long was left out
  std::string full;              // scratch for full paths

  void protect(std::string_view rel) {
    if (rel.empty() || rel == ".")
      protectAll = true;
    else
      protectedPaths.emplace(rel);
  }
  bool isProtected(std::string_view rel) const {
    if (protectAll) return true;
    if (protectedPaths.empty()) return false;
    for (size_t end = rel.size();;) {
      if (protectedPaths.count(rel.substr(0, end))) return true;
      size_t slash = rel.rfind('/', end - 1);
      if (slash == std::string_view::npos || slash == 0) return false;
      end = slash;
    }
  }
};

void FolderState::scan() {
  bool notify = false;
  {
    MutexLock lock(mu_);
    if (removed_.load()) return;
    const std::string prev = problem_;
    ScanPass pass;
    pass.prevProblem = prev;
    followUp_ = 0s;
    struct stat st;
    std::string id1;
    if (::stat(folder_.Dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      id1 = std::to_string(static_cast<unsigned long long>(st.st_ino));
    }
    int lacking = 0;
    if (!id1.empty() && !rootID_.empty() && rootID_ != id1) lacking = lackingLocked();
    if (id1.empty()) {
      problem_ = kProblemNotFound;
    } else if (lacking > 0) {
      // Another directory in the folder's place (an unmounted drive's mount
      // point, a new empty directory): nothing of it is taken as deleted.
      if (prev != kProblemNotThisFolder) {
        logf(
            "[%s] this is not the folder that was synced (a drive or share that is not there?); "
            "not treating that as deleting %d item(s)",
            logLabel_.c_str(), lacking);
      }
      problem_ = kProblemNotThisFolder;
      missing_.clear();
    } else {
      if (!rootID_.empty() && rootID_ != id1) {
        logf("[%s] the folder was replaced by one holding everything it had; syncing that one now", logLabel_.c_str());
        adoptRootLocked(id1);
      }
      problem_.clear();
      foldCase_.store(caseInsensitive(folder_.Dir, reader_));
      pass.scanTime = now();
      pass.systemTime = systemNow();
      pass.emptiedBefore = emptied_;
      walk(pass);
      if (folderIdentity(folder_.Dir) != id1) pass.protect(".");  // replaced during the walk
      if (pass.aborted) {
        problem_ = prev;
      } else {
        if (pass.protectAll) problem_ = kProblemUnreadable;
        finishScan(pass);
        if (!emptied_ && !pass.protectAll) adoptRootLocked(id1);
      }
    }
    if (pass.changed) bumpLocked();
    (void)saveLocked();  // also retries a save that failed earlier
    notify = pass.changed || problem_ != prev;
    publishLocked();
  }
  std::call_once(scannedOnce_, [this] { scanned_.fire(); });
  if (notify && changed_) changed_();
}

void FolderState::walk(ScanPass& pass) {
  files_.newSeenRound();
  int fd = ::open((folder_.Dir + "/").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    pass.protect(".");
    return;
  }
  addWatchLocked(folder_.Dir);
  // Depth first in readdir order, as the index was recorded, so findNext
  // mostly finds the next entry without hashing. A bounded number of
  // directories is open however deep the tree is.
  TreeWalk walk{UniqueFd(fd)};
  for (;;) {
    if (stopping_.load(std::memory_order_relaxed)) {
      pass.aborted = true;
      pass.protect(".");
      break;
    }
    const TreeWalk::Step step = walk.next();
    if (step == TreeWalk::kDone) break;
    const std::string& rel = walk.rel();
    if (step == TreeWalk::kIncomplete) {
      pass.protect(rel);  // a directory that cannot be read whole
      continue;
    }
    const std::string_view name(walk.name());
    if (walk.depth() > kMaxPathDepth) {
      // Nothing in this directory can be recorded: it stays as it is,
      // and nothing recorded beneath it counts as deleted.
      pass.protect(std::string_view(rel).substr(0, rel.size() - name.size() - 1));
      pass.beyondLimits = true;
      walk.leave();
      continue;
    }
    if (rel.size() > kMaxPathBytes) {
      pass.protect(rel);
      pass.beyondLimits = true;
      continue;
    }
    const int dfd = walk.dirFd();
    // Only safe directories are entered, so the path is safe when its name is.
    const bool safe = safeName(name);

    struct stat st;
    if (::fstatat(dfd, walk.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (walk.type() == DT_REG) {
        // A file that cannot be examined is still there.
        if (safe) {
          if (const auto* r = files_.findNext(rel)) files_.markSeen(r);
          ++pass.present;
        }
      } else {
        pass.protect(rel);
      }
    } else if (S_ISDIR(st.st_mode)) {
      if (skippedDirName(name)) {
        pass.protect(rel);
      } else if (hasPrefix(name, kTempPrefix)) {
        // A directory a pull was making when it stopped: never indexed,
        // and removed once a day old if nothing was put in it.
        pass.protect(rel);
        if (pass.systemTime - nanos(st.st_ctim) > kTempMaxAge) ::unlinkat(dfd, walk.name(), AT_REMOVEDIR);
      } else if (!safe) {
        // Never entered, so nothing inside may count as deleted.
        pass.protect(rel);
      } else {
        const FolderIndex::Rec* r = files_.findNext(rel);
        if (r) files_.markSeen(r);
        if (r && !r->deleted && r->dir) {
          if (!pass.emptiedBefore) ++pass.present;
        } else {
          recordLocalLocked(rel, r, 0, pass.scanTime, true);
          pass.changed = true;
        }
        // Never through a link, even one put in its place just now.
        if (!walk.enter()) {
          pass.protect(rel);
        } else {
          pass.full.assign(folder_.Dir).append("/").append(rel);
          // A path the kernel cannot take is watched through the
          // directory's open descriptor instead.
          if (pass.full.size() >= PATH_MAX) pass.full = "/proc/self/fd/" + std::to_string(walk.dirFd());
          addWatchLocked(pass.full);
        }
      }
    } else if (!safe || ignoredName(name)) {
      const FolderIndex::Rec* r = files_.findNext(rel);
      if (r && !r->deleted) {
        files_.markSeen(r);
        ++pass.present;
      }
      // A received file's temporary copy left behind by a crash. The
      // change time (not the date, which is the peer's) tells its age,
      // against the system's clock that set it, not the engine's.
      if (S_ISREG(st.st_mode) && hasPrefix(name, kTempPrefix) && pass.systemTime - nanos(st.st_ctim) > kTempMaxAge) {
        ::unlinkat(dfd, walk.name(), 0);
      }
    } else {
      const FolderIndex::Rec* r = files_.findNext(rel);
      if (r) files_.markSeen(r);
      if (!S_ISREG(st.st_mode)) {
        // A link or special file: never indexed, and what it replaced is
        // not taken as deleted.
        pass.protect(rel);
      } else {
        const int64_t mtime = nanos(st.st_mtim);
        const int64_t size = st.st_size;
        const bool liveFile = r && !r->deleted && !r->dir;
        const int64_t age = pass.scanTime - mtime;
        if (liveFile && r->size == size && r->mtime == mtime) {
          ++pass.present;  // exactly as indexed, whatever its date
        } else if (age < kMTimeWindow && age >= -kFutureSlack) {
          // Still being written, perhaps: recorded by a later scan.
          (age >= 0 ? pass.freshRecent : pass.freshFuture) = true;
          if (age >= 0) pass.youngest = std::min(pass.youngest, age);
        } else {
          ++pass.present;
          if (!(liveFile && r->size == size && sameMTime(r->mtime, mtime))) {
            recordLocalLocked(rel, r, size, mtime, false);
            pass.changed = true;
          }
        }
      }
    }
  }
  if (pass.beyondLimits && !pass.aborted && !beyondLimitsLogged_) {
    logf(
        "[%s] some items are nested deeper than %zu levels or have paths longer than %zu bytes; they are not "
        "synced, and nothing is deleted on your other devices because of them",
        logLabel_.c_str(), kMaxPathDepth, kMaxPathBytes);
  }
  if (!pass.aborted) beyondLimitsLogged_ = pass.beyondLimits;
}

void FolderState::finishScan(ScanPass& pass) {
  struct Candidate {
    std::string path;
    bool dir;
  };
  std::vector<Candidate> candidates;
  int64_t missingFiles = 0;
  if (!pass.protectAll) {
    files_.forEachRec([&](std::string_view path, const FolderIndex::Rec& r) {
      mu_.assertHeld();  // called by forEachRec, before it returns
      if (r.deleted || files_.seen(r) || pass.isProtected(path)) return;
      candidates.push_back({std::string(path), r.dir});
      if (!r.dir) ++missingFiles;
    });
  }

  emptied_ = pass.present == 0 && missingFiles > 0;
  bool refillWait = false;  // a refill still going on: look again soon
  if (emptied_) {
    setRefillingLocked(true);
    refillMissing_ = candidates.size();
    refillChanged_ = pass.scanTime;
  } else if (refilling_ && !pass.protectAll) {
    // Files other devices send in are recorded as they are written, so
    // what a scan finds new or back is the user's doing.
    if (pass.prevProblem == kProblemEmptied && !candidates.empty()) {
      logf("[%s] the emptied folder is being filled again; recording no deletions until that ends", logLabel_.c_str());
    }
    if (candidates.empty()) {
      setRefillingLocked(false);  // everything is back
    } else if (candidates.size() != refillMissing_ || pass.changed || pass.freshRecent || pass.freshFuture) {
      refillChanged_ = pass.scanTime;
    } else if (pass.scanTime - refillChanged_ >= kDeleteWait) {
      // Quiet: what is still missing was left out of the refill.
      setRefillingLocked(false);
      logf("[%s] the folder was filled again without %lld files; their deletion is recorded unless they come back",
           logLabel_.c_str(), static_cast<long long>(missingFiles));
    }
    refillMissing_ = candidates.size();
    refillWait = refilling_;
  }
  if (emptied_) {
    if (pass.prevProblem != kProblemEmptied) {
      logf("[%s] folder is empty but %lld files are indexed; recording no deletions", logLabel_.c_str(),
           static_cast<long long>(missingFiles));
    }
    problem_ = kProblemEmptied;
    missing_.clear();
  } else if (refillWait) {
    missing_.clear();  // the wait for each path starts once the refill ends
  } else {
    std::map<std::string, int64_t, std::less<>> stillMissing;
    const uint32_t me = files_.originId(me_);
    for (Candidate& c : candidates) {
      auto it = missing_.find(c.path);
      const int64_t first = it != missing_.end() ? it->second : pass.scanTime;
      if (pass.scanTime - first >= kDeleteWait) {
        FolderIndex::Rec t;
        t.deleted = true;
        t.dir = c.dir;
        t.mtime = first;
        t.origin = me;
        files_.putRec(c.path, t);
        pass.changed = true;
      } else {
        stillMissing.emplace(std::move(c.path), first);
      }
    }
    missing_ = std::move(stillMissing);
  }

  if (pass.freshRecent || !missing_.empty() || refillWait) {
    // Looked at again the moment the first of them can be recorded: the
    // freshest file turning kMTimeWindow old, the oldest miss turning
    // kDeleteWait, or a refill quiet for kDeleteWait.
    int64_t wait = INT64_MAX;
    if (pass.freshRecent) wait = kMTimeWindow - pass.youngest;
    for (const auto& [path, first] : missing_) wait = std::min(wait, kDeleteWait - (pass.scanTime - first));
    if (refillWait) wait = std::min(wait, kDeleteWait - (pass.scanTime - refillChanged_));
    followUp_ = followUpAfter(wait);
    futureBackoff_ = 0s;
  } else if (pass.freshFuture) {
    // Only files dated ahead: look again, less and less often.
    futureBackoff_ = futureBackoff_ == 0s ? kFollowUpLatest : std::min<Duration>(futureBackoff_ * 2, kFollowUpMax);
    followUp_ = futureBackoff_;
  } else {
    futureBackoff_ = 0s;
  }
}

Duration followUpAfter(int64_t wait) {
  if (wait >= (kFollowUpLatest - kFollowUpMargin).count()) return kFollowUpLatest;
  return std::max<Duration>(Duration(wait) + kFollowUpMargin, kFollowUpSoonest);
}

}  // namespace qlm
