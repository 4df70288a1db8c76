#include "core/sync/folder_state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/base/fs.h"
#include "core/base/heap.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/base/thread_group.h"
#include "core/link/peer_state.h"
#include "core/sync/index_codec.h"
#include "core/sync/watcher.h"

namespace qlm {

namespace {
std::string escapeControls(std::string_view s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      out += strf("\\x%02x", u);
    else
      out += c;
  }
  return out;
}
}  // namespace

std::string folderIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool stopsPull(const Error& err) {
  return err.is(kErrNoLongerSynced) || err.is(kErrNotThisFolder) || err.is(kErrFolderEmptied);
}

Result<std::shared_ptr<FolderState>> FolderState::newFolderState(const std::string& dataDir, const std::string& me,
                                                                 Changed changed, const Folder& f, FolderOptions opts) {
  if (!safeFolderID(f.ID)) {
    return Error(strf("folder ID %s cannot be used as a file name", goQuote(f.ID).c_str()));
  }
  std::shared_ptr<FolderState> st(new FolderState(dataDir, me, std::move(changed), f, std::move(opts)));
  st->load();
  return st;
}

FolderState::FolderState(const std::string& dataDir, const std::string& me, Changed changed, const Folder& f,
                         FolderOptions opts)
    : folder_(f),
      me_(me),
      dataDir_(dataDir),
      indexFile_(joinPath(dataDir, "index", f.ID + ".json")),
      rootFile_(joinPath(dataDir, "index", f.ID + ".root")),
      refillFile_(joinPath(dataDir, "index", f.ID + ".refill")),
      logLabel_(escapeControls(f.Label)),
      changed_(std::move(changed)),
      reader_(opts.reader ? *opts.reader : systemDirReader()),
      clock_(std::move(opts.clock)),
      systemClock_(std::move(opts.systemClock)),
      trash_(opts.trash ? std::move(opts.trash) : std::make_shared<Trash>(dataDir)) {}

void FolderState::load() {
  foldCase_.store(caseInsensitive(folder_.Dir, reader_));
  MutexLock lock(mu_);
  // A missing, unreadable or malformed index is ignored: the first scan
  // records what is there, and the file stays until the next save.
  if (auto text = readFile(indexFile_)) {
    if (auto idx = decodeIndex(text.value()); idx && idx->hasFiles) {
      files_ = std::move(idx->files);
      gen_ = idx->gen;
    }
  }
  if (gen_ == 0) gen_ = now();
  if (auto text = readFile(rootFile_)) rootID_ = trimSpace(text.value());
  // Stopped while the emptied folder was being filled again: the refill
  // goes on being waited for.
  struct stat st;
  refilling_ = ::stat(refillFile_.c_str(), &st) == 0;
  publishLocked();
}

FolderState::~FolderState() {
  stop();
  join();
}

void FolderState::start() {
  MutexLock lock(joinMu_);
  if (task_.joinable() || stopping_.load()) return;
  // Without a thread (logged once) the folder stays idle until it is
  // started again.
  (void)startThread(task_, [this] { run(); });
}

void FolderState::stop() {
  stopping_.store(true);
  stop_.fire();
}

void FolderState::join() {
  MutexLock lock(joinMu_);
  // The task never joins itself (its own callback cannot end it).
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void FolderState::run() {
  if (auto w = Watcher::create([this] { requestScan(); })) {
    MutexLock lock(mu_);
    watcher_ = std::move(w.value());
  } else {
    logf("[%s] watcher unavailable: %s", logLabel_.c_str(), w.error().message().c_str());
  }
  constexpr Duration kPeriod = std::chrono::minutes(2);
  Duration followUp = 0s;
  // A scan holds the folder's lock for its whole walk, and a pull's apply
  // steps wait for that lock. The watcher's requests are paced: the next
  // scan one asks for starts no sooner than kScanPace times the last
  // scan's duration after it ended, so a large folder receiving files (an
  // event each) is not rescanned back to back while the pull waits. A
  // small folder scans in a millisecond and sees no delay; the regular and
  // follow-up scans keep their times.
  constexpr int kScanPace = 4;
  Clock::time_point paceUntil{};
  auto scanNow = [&] {
    const Clock::time_point t0 = Clock::now();
    scan();
    // A first scan or one after many changes frees its walk's name lists
    // and, after a pull, the heap holds what the pull freed.
    releaseFreeMemory();
    const Clock::time_point t1 = Clock::now();
    paceUntil = t1 + (t1 - t0) * kScanPace;
    MutexLock lock(mu_);
    followUp = followUp_;
  };
  scanNow();
  Clock::time_point tick = Clock::now() + kPeriod;
  std::optional<Clock::time_point> followAt;
  bool asked = false;  // a request waits for the end of the pace
  while (!stop_.fired()) {
    if (followUp > 0s) followAt = Clock::now() + followUp;
    followUp = 0s;
    Clock::time_point due = followAt ? std::min(tick, *followAt) : tick;
    if (asked) due = std::min(due, paceUntil);
    Duration wait = std::max<Duration>(due - Clock::now(), 0s);
    // A request already waiting is not waited for again.
    int which = asked ? waitFirst({&stop_}, wait) : waitFirst({&stop_, &scanReq_}, wait);
    if (which == 0 || stop_.fired()) break;
    Clock::time_point now = Clock::now();
    if (which == 1) {
      if (now < paceUntil) {
        asked = true;
        continue;
      }
    } else if (asked && now >= paceUntil) {
      // the paced request, taken below
    } else if (now >= tick) {
      tick += kPeriod;
      if (tick < now) tick = now + kPeriod;
    } else if (followAt && now >= *followAt) {
      followAt.reset();
    } else {
      continue;
    }
    asked = false;
    followAt.reset();
    scanReq_.take();  // this scan covers every request made before it
    scanNow();
  }
  std::unique_ptr<Watcher> watcher;
  {
    MutexLock lock(mu_);
    watcher = std::move(watcher_);
  }
  if (watcher) watcher->close();  // joins its thread: not under the lock
  watcher.reset();
  (void)save();
}

void FolderState::addWatchLocked(const std::string& dir) {
  if (!watcher_) return;
  Status st = watcher_->add(dir);
  if (!st && st.error().isErrno(ENOSPC) && !watchLimitLogged_) {
    watchLimitLogged_ = true;
    logf("[%s] too many folders to watch (%s); changes in the rest are found by the scan every 2 minutes",
         logLabel_.c_str(), st.error().message().c_str());
  }
}

int64_t FolderState::gen() const {
  MutexLock lock(statMu_);
  return pubGen_;
}

std::string FolderState::problem() const {
  MutexLock lock(statMu_);
  return pubProblem_;
}

FolderCounts FolderState::counts() const {
  MutexLock lock(statMu_);
  return pubCounts_;
}

void FolderState::publishLocked() {
  MutexLock lock(statMu_);
  pubGen_ = gen_;
  pubProblem_ = problem_;
  pubCounts_ = {files_.liveFiles(), files_.liveBytes()};
}

FolderIndex FolderState::snapshot() {
  MutexLock lock(mu_);
  return files_;
}

Status FolderState::save() {
  MutexLock lock(mu_);
  return saveLocked();
}

Status FolderState::saveLocked() {
  if (!dirty_ || removed_.load()) return {};
  Status st = mkdirAll(dirName(indexFile_), 0700);
  if (st) st = writeFileAtomic(indexFile_, encodeIndex(gen_, files_), 0600);
  if (!st) {
    // Stays dirty: the next save (at the latest the next scan's) tries again.
    if (!saveFailing_) {
      logf("[%s] could not save the index: %s", logLabel_.c_str(), st.error().message().c_str());
    }
    saveFailing_ = true;
    return st;
  }
  if (saveFailing_) logf("[%s] index saved again", logLabel_.c_str());
  saveFailing_ = false;
  dirty_ = false;
  return {};
}

void FolderState::bumpLocked() {
  int64_t t = now();
  // Peers only compare generations for being different.
  gen_ = t == gen_ ? t + 1 : t;
  dirty_ = true;
  publishLocked();
}

void FolderState::setRemoved() {
  removed_.store(true);
  MutexLock lock(mu_);  // waits for a write that started before the flag was set
}

void FolderState::setPaused(bool paused) {
  MutexLock lock(streamMu_);
  paused_.store(paused);
  if (!paused) return;
  // close() only marks the stream and wakes its waiters: no I/O here.
  for (Stream* s : streams_) s->close();
  streams_.clear();
}

bool FolderState::addStream(Stream* s) {
  MutexLock lock(streamMu_);
  if (paused_.load()) return false;
  streams_.insert(s);
  return true;
}

void FolderState::removeStream(Stream* s) {
  MutexLock lock(streamMu_);
  streams_.erase(s);
}

void FolderState::announceAgain() {
  {
    MutexLock lock(mu_);
    if (removed_.load()) return;
    bumpLocked();
  }
  if (changed_) changed_();
}

void FolderState::adoptBase(std::string_view rel, int64_t base) {
  MutexLock lock(mu_);
  if (removed_.load()) return;
  const FolderIndex::Rec* r = files_.find(rel);
  if (!r || r->deleted || r->base >= base) return;
  FolderIndex::Rec up = *r;
  up.base = base;
  files_.putRec(rel, up);
  dirty_ = true;
}

void FolderState::setRefillingLocked(bool on) {
  if (on == refilling_) return;
  refilling_ = on;
  // Without the mark a restart only records deletions sooner than it
  // should; it is logged and the refill goes on.
  Status st = on ? mkdirAll(dirName(refillFile_), 0700) : removeFile(refillFile_);
  if (st && on) st = writeFileAtomic(refillFile_, "", 0600);
  if (!st) logf("[%s] could not note the refill: %s", logLabel_.c_str(), st.error().message().c_str());
}

void FolderState::adoptRootLocked(const std::string& identity) {
  if (identity.empty() || identity == rootID_ || removed_.load()) return;
  rootID_ = identity;
  Status st = mkdirAll(dirName(rootFile_), 0700);
  if (st) st = writeFileAtomic(rootFile_, identity, 0600);
  if (!st) {
    logf("[%s] could not save which folder is synced: %s", logLabel_.c_str(), st.error().message().c_str());
  }
}

Status FolderState::checkRootLocked(bool acceptEmptied) {
  std::string current = folderIdentity(folder_.Dir);
  if (current.empty() || (!rootID_.empty() && rootID_ != current)) return Error(kErrNotThisFolder);
  if (emptied_ && !acceptEmptied) return Error(kErrFolderEmptied);
  return {};
}

int FolderState::lackingLocked() {
  int n = 0;
  std::string full;
  files_.forEachRec([&](std::string_view rel, const FolderIndex::Rec& r) {
    if (r.deleted) return;
    full.assign(folder_.Dir).append("/").append(rel);
    struct stat st;
    int rc = ::lstat(full.c_str(), &st);
    if (rc != 0 && errno == ENAMETOOLONG) {
      // Too long a path for the kernel: reached one directory at a time.
      auto parent = openParentBeneath(folder_.Dir, rel, false);
      rc = parent ? ::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) : -1;
    }
    if (rc != 0 || S_ISDIR(st.st_mode) != r.dir) ++n;
  });
  return n;
}

int64_t FolderState::newBase(const FolderIndex::Rec* old, int64_t mtime) {
  if (!old) return 0;
  int64_t v = old->deleted ? old->mtime : old->base;
  return mtime < v ? v : 0;
}

void FolderState::recordLocalLocked(std::string_view rel, const FolderIndex::Rec* old, int64_t size, int64_t mtime,
                                    bool dir) {
  FolderIndex::Rec r;
  r.size = dir ? 0 : size;
  r.mtime = mtime;
  r.base = newBase(old, mtime);
  r.origin = files_.originId(me_);
  r.dir = dir;
  files_.markSeen(files_.putRec(rel, r));
}

}  // namespace qlm
