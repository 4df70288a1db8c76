#include "core/sync/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/sync/beneath.h"
#include "core/sync/folder_state.h"
#include "core/sync/names.h"
#include "core/sync/trash.h"

namespace qlm {
namespace {

const char* kBadPath = "bad path";
const char* kBadFileHeader = "bad file header";
const char* kInTheWay = "a folder with that name is in the way";
// A received file's bytes are handed to the disk in steps of this size.
constexpr int64_t kWriteBehind = 8 << 20;

Error noLongerSynced() { return Error(kErrNoLongerSynced); }

std::string tempName() { return std::string(kTempPrefix) + hexEncode(randomBytes(6)); }

Error renameFailed(FolderState& f, std::string_view rel, int e) {
  return Error("rename " + joinPath(f.path(), rel) + ": " + errnoText(e));
}

// Makes the directory `rel` under a temporary name, moves it into place and
// watches it: the folder's watcher ignores the engine's temporary names and
// moves out of them, so a pull that makes many directories does not start a
// scan of the whole folder for each, and the new directory is watched all
// the same. One that appeared at `rel` meanwhile stays as it is.
Status makeDirLocked(FolderState& f, std::string_view rel) REQUIRES(f.mutex()) {
  auto parent = openParentBeneath(f.path(), rel, true, 0755);
  if (!parent) return parent.error();
  const int pfd = parent->fd.get();
  const std::string tmp = tempName();
  const std::string full = joinPath(f.path(), rel);
  if (::mkdirat(pfd, tmp.c_str(), 0755) != 0) return Error::sys("mkdir", full, errno);
  if (renameNoReplace(pfd, tmp.c_str(), pfd, parent->name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(pfd, tmp.c_str(), AT_REMOVEDIR);
    return e == EEXIST ? Status() : renameFailed(f, rel, e);
  }
  // Watched once in place (a watch on the temporary name would report
  // the move of the directory itself).
  f.addWatchLocked(full);
  return {};
}

// Renames a directory whose name differs from the wanted one only in case,
// when that is safe: same parent, a directory on disk, and no live file of
// the index inside it.
Status renameCaseLocked(FolderState& f, const std::string& onDisk, std::string_view wanted) REQUIRES(f.mutex()) {
  Error clash(kErrCaseClash, strf("%s (%s is on disk)", kErrCaseClash.text, goQuote(onDisk).c_str()));
  if (dirName(onDisk) != dirName(wanted)) return clash;
  auto from = openParentBeneath(f.path(), onDisk, false);
  if (!from) return clash;
  struct stat st;
  if (::fstatat(from->fd.get(), from->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return clash;
  }
  bool holdsFiles = false;
  const std::string prefix = onDisk + "/";
  f.forEachLocked([&](std::string_view p, const Entry& e) {
    if (!e.Deleted && !e.Dir && p.substr(0, prefix.size()) == prefix) holdsFiles = true;
  });
  if (holdsFiles) return clash;
  const std::string to = baseName(std::string(wanted));
  if (::renameat(from->fd.get(), from->name.c_str(), from->fd.get(), to.c_str()) != 0) {
    return renameFailed(f, onDisk, errno);
  }
  return {};
}

}  // namespace

bool acceptablePeerPath(std::string_view rel) {
  if (!safeRel(rel)) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.size() - start : slash - start);
    if (slash == std::string_view::npos) return !ignoredName(part) && !skippedDirName(part);
    if (skippedDirName(part)) return false;
    start = slash + 1;
  }
}

Status applyDelete(FolderState& f, std::string_view rel, const Entry& peer) {
  if (!acceptablePeerPath(rel)) return Error(kBadPath);
  MutexLock lock(f.mutex());
  if (f.removed()) return noLongerSynced();
  // Deletions are the one change an emptied folder takes.
  QLM_TRY(f.checkRootLocked(true));
  RefreshResult now = f.refreshLocked(rel);
  if (!wants(now.entry.value_or(Entry{}), now.entry.has_value(), peer)) return {};
  const LookResult& l = now.look;
  if (l.err) {
    if (l.err->is(kErrNotRegular)) {
      logf("[%s] %s: not deleted: %s", f.logLabel().c_str(), std::string(rel).c_str(), l.err->message().c_str());
      return {};
    }
    if (!l.err->is(kErrCaseClash)) return Error::wrap("not deleted, couldn't check it", *l.err);
    // The name on disk belongs to another entry: leave the disk alone.
  } else if (l.exists && l.dir) {
    auto parent = openParentBeneath(f.path(), rel, false);
    if (!parent) return parent.error();
    // Only an empty directory goes; one still holding files stays live.
    if (::unlinkat(parent->fd.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) return {};
  } else if (l.exists) {
    QLM_TRY(f.trash().add(f.id(), f.path(), std::string(rel), f.wallSeconds()));
  }
  f.recordLocked(rel, peer);
  f.bumpLocked();
  return {};
}

Status applyDir(FolderState& f, std::string_view rel, const Entry& peer) {
  if (!acceptablePeerPath(rel)) return Error(kBadPath);
  MutexLock lock(f.mutex());
  if (f.removed()) return noLongerSynced();
  QLM_TRY(f.checkRootLocked(false));
  RefreshResult now = f.refreshLocked(rel);
  if (!wants(now.entry.value_or(Entry{}), now.entry.has_value(), peer)) return {};
  const LookResult& l = now.look;
  if (l.err && l.err->is(kErrCaseClash)) {
    QLM_TRY(renameCaseLocked(f, l.clash, rel));
  } else if (l.err) {
    return *l.err;
  } else if (l.exists && !l.dir) {
    return {};  // a file is in the place of the directory
  }
  if (!l.exists && !l.err) QLM_TRY(makeDirLocked(f, rel));
  auto dir = openDirBeneath(f.path(), rel, true, 0755);
  if (!dir) return dir.error();
  f.recordLocked(rel, peer);
  f.bumpLocked();
  return {};
}

Result<size_t> MemoryBody::read(std::span<uint8_t> out) {
  if (bytes_.empty()) return Error(kErrEOF);
  const size_t n = std::min(out.size(), bytes_.size());
  std::copy_n(bytes_.data(), n, out.data());
  bytes_.remove_prefix(n);
  return n;
}

void DirSyncs::add(int dirFd, const std::string& path) {
  for (const auto& d : dirs_) {
    if (d.first == path) return;
  }
  int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) dirs_.emplace_back(path, fd);
}

void DirSyncs::syncAll() {
  for (auto& d : dirs_) {
    ::fsync(d.second);
    ::close(d.second);
  }
  dirs_.clear();
}

Status checkReceivable(FolderState& f, std::string_view rel) {
  if (!acceptablePeerPath(rel)) return Error(kBadFileHeader);
  MutexLock lock(f.mutex());
  QLM_TRY(f.checkRootLocked(false));
  LookResult l = f.look(rel);
  if (l.err) return *l.err;
  if (l.exists && l.dir) return Error(kInTheWay);
  return {};
}

ReceivedFile::~ReceivedFile() {
  if (!parent_.fd.valid() || tmp_.empty()) return;
  out_.reset();
  ::unlinkat(parent_.fd.get(), tmp_.c_str(), 0);
}

void ReceivedFile::sync() {
  if (synced_ || !out_.valid()) return;
  synced_ = true;
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = peer_.MTime / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = peer_.MTime % 1'000'000'000;
  ::futimens(out_.get(), ts);  // a failure only costs a rescan
  if (::fsync(out_.get()) != 0) {
    syncErrno_ = errno;
    return;
  }
  if (::close(out_.release()) != 0) closeErrno_ = errno;
}

Result<std::unique_ptr<ReceivedFile>> receiveToTemp(FolderState& f, std::string_view rel, FileBody& body,
                                                    const Entry& peer) {
  if (peer.Size < 0 || peer.Size > kMaxFileSize || peer.Dir) return Error(kBadFileHeader);
  QLM_TRY(checkReceivable(f, rel));
  std::unique_ptr<ReceivedFile> r(new ReceivedFile());
  r->rel_ = std::string(rel);
  r->peer_ = peer;
  auto parent = openParentBeneath(f.path(), rel, true, 0755);
  if (!parent) return parent.error();
  r->parent_ = std::move(parent.value());
  const int dir = r->parent_.fd.get();

  // The download runs without the folder's lock.
  std::string tmp;
  for (int attempt = 0; attempt < 8 && !r->out_.valid(); ++attempt) {
    tmp = tempName();
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
      r->out_ = UniqueFd(fd);
    else if (errno != EEXIST)
      return Error::sys("open", joinPath(f.path(), joinPath(dirName(r->rel_), tmp)), errno);
  }
  if (!r->out_.valid()) return Error("no free temporary name in " + joinPath(f.path(), dirName(r->rel_)));
  r->tmp_ = tmp;  // from here on, the temporary file goes with `r` unless it is placed
  // No bigger than the file: most files are small, and a large buffer for
  // each would cost more than receiving it.
  std::vector<uint8_t> buf(static_cast<size_t>(std::clamp<int64_t>(peer.Size, 1, 256 << 10)));
  int64_t left = peer.Size;
  int64_t written = 0, flushed = 0;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto n = body.read(std::span<uint8_t>(buf.data(), want));
    if (!n) return Error::wrap("transfer", n.error().is(kErrEOF) ? Error(kErrUnexpectedEOF) : n.error());
    for (size_t off = 0; off < n.value();) {
      ssize_t w = ::write(r->out_.get(), buf.data() + off, n.value() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::wrap("transfer", Error::sys("write", tmp, errno));
      }
      off += static_cast<size_t>(w);
    }
    left -= static_cast<int64_t>(n.value());
    written += static_cast<int64_t>(n.value());
    // A large file's bytes start on their way to the disk while the rest
    // arrives, so the sync before the rename finds little left to write
    // instead of the whole file. Only a hint: the sync stays the guarantee.
    if (written - flushed >= kWriteBehind) {
      ::sync_file_range(r->out_.get(), flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = written;
    }
  }
  // The rest starts on its way too, so the file's blocks are allocated in
  // the journal transaction under way now: the sync before the rename then
  // waits for a commit that the files received meanwhile share, instead of
  // each starting a commit of its own. Only a hint: the sync stays the
  // guarantee.
  if (written > flushed) ::sync_file_range(r->out_.get(), flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
  return r;
}

// Puts the received file in place of this computer's own version and that
// version in the trash, so that the path never stands empty: the two swap
// names at once, then the old one goes to the trash from the temporary name.
// If the trash refuses it, they swap back and the item fails with the local
// file as it was. A failed swap (the temporary gone, say) changes nothing.
// Where the file system cannot swap, the version is trashed first once the
// temporary is known to be there, and the file renamed in after it.
// `keepTmp` is set when the temporary name ends up holding the old version.
static Status swapIntoPlace(FolderState& f, int dir, const std::string& tmp, const char* name,
                            const std::string& relText, bool& keepTmp) REQUIRES(f.mutex()) {
  auto trashFailed = [&](const Status& st) {
    logf("[%s] trash %s: %s", f.logLabel().c_str(), relText.c_str(), st.error().message().c_str());
  };
  if (renameExchange(dir, tmp.c_str(), name) != 0) {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return renameFailed(f, relText, e);
    struct stat tmpStat;
    if (::fstatat(dir, tmp.c_str(), &tmpStat, AT_SYMLINK_NOFOLLOW) != 0) return renameFailed(f, relText, errno);
    if (Status st = f.trash().add(f.id(), f.path(), relText, f.wallSeconds()); !st) {
      trashFailed(st);
      return st;
    }
    if (::renameat(dir, tmp.c_str(), dir, name) != 0) return renameFailed(f, relText, errno);
    return {};
  }
  // The received file is in place; the temporary name holds the old version.
  if (Status st = f.trash().add(f.id(), f.path(), relText, f.wallSeconds(), tmp); !st) {
    trashFailed(st);
    if (renameExchange(dir, tmp.c_str(), name) != 0) {
      // Cannot happen short of the folder changing under us; the old
      // version is then kept under the temporary name, never removed.
      logf("[%s] %s: the earlier version could not be put back and is kept as %s", f.logLabel().c_str(),
           relText.c_str(), tmp.c_str());
      keepTmp = true;
    }
    return st;
  }
  return {};
}

Status placeReceived(FolderState& f, ReceivedFile& r, DirSyncs* syncs) {
  const std::string& relText = r.rel_;
  const std::string_view rel = relText;
  const Entry& peer = r.peer_;
  const int dir = r.parent_.fd.get();
  const std::string tmp = r.tmp_;
  // The temporary file is removed by `r` on every failure below.
  {
    // On disk before it takes the place of anything: a power cut must not
    // leave an empty or partial file that a scan would spread as new.
    r.sync();
    if (r.syncErrno_ != 0) return Error::wrap("transfer", Error::sys("sync", tmp, r.syncErrno_));
    if (r.closeErrno_ != 0) return Error::wrap("transfer", Error::sys("close", tmp, r.closeErrno_));
  }

  MutexLock lock(f.mutex());
  if (f.removed()) return noLongerSynced();
  QLM_TRY(f.checkRootLocked(false));
  RefreshResult now = f.refreshLocked(rel);
  if (now.look.err) return *now.look.err;
  if (now.look.exists && now.look.dir) return Error(kInTheWay);
  if (!wants(now.entry.value_or(Entry{}), now.entry.has_value(), peer)) {
    return {};  // changed here meanwhile: the local edit stays
  }
  const char* name = r.parent_.name.c_str();
  if (now.look.exists && now.entry && !now.entry->Deleted && now.entry->Origin == f.me()) {
    // A version made on this computer is kept in the trash; if that is
    // not possible the item fails and the local file stays as it is.
    bool keepTmp = false;
    Status st = swapIntoPlace(f, dir, tmp, name, relText, keepTmp);
    if (keepTmp) r.tmp_.clear();
    QLM_TRY(st);
  } else if (::renameat(dir, tmp.c_str(), dir, name) != 0) {
    return renameFailed(f, relText, errno);
  }
  r.tmp_.clear();  // in place: nothing left to remove
  if (syncs)
    syncs->add(dir, dirName(joinPath(f.path(), relText)));
  else
    ::fsync(dir);
  Entry e = peer;
  e.Deleted = false;
  e.Dir = false;
  struct stat st;
  if (::fstatat(dir, r.parent_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    e.Size = st.st_size;
    e.MTime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  f.recordLocked(rel, e);
  f.bumpLocked();
  return {};
}

Status receive(FolderState& f, std::string_view rel, FileBody& body, const Entry& peer, DirSyncs* syncs) {
  auto r = receiveToTemp(f, rel, body, peer);
  if (!r) return r.error();
  return placeReceived(f, *r.value(), syncs);
}

}  // namespace qlm
