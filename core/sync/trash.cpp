#include "core/sync/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/sync/beneath.h"

namespace qlm {
namespace {

constexpr const char* kNoLongerSynced = "A folder no longer synced";
constexpr int kMaxNumbered = 999;
constexpr int kMaxRestoreNames = 10000;

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses "YYYY-MM-DD HH-MM-SS" as local time.
std::optional<time_t> parseStamp(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != '-' || s[16] != '-') {
    return std::nullopt;
  }
  for (size_t i : {0u, 5u, 8u, 11u, 14u, 17u}) {
    size_t len = i == 0 ? 4 : 2;
    if (!isDigits(s.substr(i, len))) return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = std::stoi(std::string(s.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(s.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(s.substr(8, 2)));
  tm.tm_hour = std::stoi(std::string(s.substr(11, 2)));
  tm.tm_min = std::stoi(std::string(s.substr(14, 2)));
  tm.tm_sec = std::stoi(std::string(s.substr(17, 2)));
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return t;
}

int64_t mtimeMs(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; }

std::string trashRoot(const std::string& dataDir) { return joinPath(dataDir, "trash"); }

// Calls f(rel, stat, dirFd, name) for every non-directory below `dir`
// (`rel` beneath it; `name` in the open directory `dirFd`), without
// recursion and with a bounded number of open directories however deep
// the trash is; links are never followed and unreadable entries skipped.
template <class F>
void walkFiles(const std::string& dir, F&& f) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  TreeWalk walk{UniqueFd(fd)};
  for (TreeWalk::Step s; (s = walk.next()) != TreeWalk::kDone;) {
    if (s != TreeWalk::kItem) continue;
    struct stat st;
    if (::fstatat(walk.dirFd(), walk.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (void)walk.enter();
      continue;
    }
    f(walk.rel(), st, walk.dirFd(), walk.name());
  }
}

// Where a full path of the trash lies beneath its root, or "".
std::string inTrash(const std::string& root, const std::string& path) {
  auto rel = relPath(root, path);
  if (!rel || rel.value() == "." || rel.value() == ".." || hasPrefix(rel.value(), "../")) return "";
  return rel.value();
}

// The folder ID a path beneath the trash's root belongs to: its first
// component, or "" for a file directly in the root (never listed).
std::string folderOf(const std::string& rel) {
  size_t slash = rel.find('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// When a copy was trashed, in ms since 1970: from its name, else its mtime.
int64_t trashedMs(const struct stat& st, const char* name) {
  if (auto tn = parseTrashName(name)) return int64_t(tn->trashed) * 1000;
  return mtimeMs(st);
}

using Counts = std::map<std::string, int64_t>;

// One walk of the trash, or of folder `folderID`'s part of it when not "":
// the copies kept per folder ID, and with `cutoffMs` set, those trashed
// before it deleted (and counted apart).
struct TrashWalk {
  Counts kept;
  Counts deleted;
};
TrashWalk walkTrash(const std::string& dataDir, const std::string& folderID, std::optional<int64_t> cutoffMs) {
  TrashWalk out;
  const std::string base = folderID.empty() ? trashRoot(dataDir) : joinPath(trashRoot(dataDir), folderID);
  if (!folderID.empty()) out.kept[folderID] = 0;
  walkFiles(base, [&](const std::string& r, const struct stat& st, int dirFd, const char* name) {
    // A file directly in the root is pruned like any copy, but never
    // listed, so never counted.
    const std::string id = folderID.empty() ? folderOf(r) : folderID;
    if (cutoffMs && trashedMs(st, name) < *cutoffMs && ::unlinkat(dirFd, name, 0) == 0) {
      if (!id.empty()) ++out.deleted[id];
      return;
    }
    if (!id.empty()) ++out.kept[id];
  });
  return out;
}

constexpr int kRecountTries = 3;

}  // namespace

std::string trashTimestamp(time_t t) {
  struct tm tm;
  ::localtime_r(&t, &tm);
  return strf("%04d-%02d-%02d %02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
              tm.tm_sec);
}

std::pair<std::string, std::string> splitExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::optional<TrashName> parseTrashName(const std::string& name) {
  // The stamp sits in the last " (" that is followed by a complete
  // "(stamp[ N])" and then only an extension without further dots.
  for (size_t p = name.rfind(" ("); p != std::string::npos; p = p == 0 ? std::string::npos : name.rfind(" (", p - 1)) {
    std::string_view rest = std::string_view(name).substr(p + 2);
    if (rest.size() < 20) continue;
    auto stamp = parseStamp(rest.substr(0, 19));
    if (!stamp) continue;
    std::string_view after = rest.substr(19);
    if (!after.empty() && after[0] == ' ') {
      // " N" (2 to 999), or " 999-xxxxxx" once every number was taken.
      size_t close = after.find(')');
      if (close == std::string_view::npos) continue;
      std::string_view num = after.substr(1, close - 1);
      if (num.size() == 10 && num[3] == '-') {
        std::string_view suffix = num.substr(4);
        if (suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        num = num.substr(0, 3);
      }
      if (num.size() < 1 || num.size() > 3 || !isDigits(num)) continue;
      after = after.substr(close);
    }
    if (after.empty() || after[0] != ')') continue;
    std::string_view ext = after.substr(1);
    if (!ext.empty() && (ext[0] != '.' || ext.find('.', 1) != std::string_view::npos)) continue;
    return TrashName{name.substr(0, p) + std::string(ext), *stamp};
  }
  return std::nullopt;
}

Status toTrash(const std::string& dataDir, const std::string& folderID, const std::string& root, const std::string& rel,
               time_t now, const std::string& srcName) {
  auto src = openParentBeneath(root, rel, false);
  if (!src) return src.error();
  auto [stem, ext] = splitExtension(src->name);
  if (!srcName.empty()) src->name = srcName;
  const std::string srcShown = srcName.empty() ? joinPath(root, rel) : joinPath(dirName(joinPath(root, rel)), srcName);
  const std::string stamp = trashTimestamp(now != 0 ? now : ::time(nullptr));

  std::string relDir = dirName(cleanPath(rel));
  if (relDir == ".") relDir.clear();
  const std::string folderTrash = joinPath(trashRoot(dataDir), folderID);
  const std::string dstDirPath = joinPath(folderTrash, relDir);
  // The directories are made one at a time beneath the folder's trash,
  // so no path longer than the system takes is ever needed.
  QLM_TRY(mkdirAll(folderTrash, 0700));
  auto dstDir = openDirBeneath(folderTrash, relDir, true, 0700);
  if (!dstDir) return dstDir.error();
  UniqueFd dst = std::move(dstDir.value());

  UniqueFd srcFile;  // opened on the first cross-file-system fallback
  for (int n = 1; n <= kMaxNumbered + 1; ++n) {
    std::string name;
    if (n == 1) {
      name = strf("%s (%s)%s", stem.c_str(), stamp.c_str(), ext.c_str());
    } else if (n <= kMaxNumbered) {
      name = strf("%s (%s %d)%s", stem.c_str(), stamp.c_str(), n, ext.c_str());
    } else {
      // Every numbered name of this second is taken: a random suffix.
      name = strf("%s (%s %d-%s)%s", stem.c_str(), stamp.c_str(), kMaxNumbered, hexEncode(randomBytes(3)).c_str(),
                  ext.c_str());
    }
    if (!srcFile.valid()) {
      if (renameNoReplace(src->fd.get(), src->name.c_str(), dst.get(), name.c_str()) == 0) {
        return {};
      }
      int e = errno;
      if (e == EEXIST) continue;
      if (e != EXDEV) return Error("rename " + srcShown + ": " + errnoText(e));
      int fd = ::openat(src->fd.get(), src->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Error::sys("open", srcShown, errno);
      srcFile = UniqueFd(fd);
    }
    if (::lseek(srcFile.get(), 0, SEEK_SET) < 0) return Error::sys("seek", srcShown, errno);
    Status st = copyIntoNew(srcFile.get(), dst.get(), name, 0644, joinPath(dstDirPath, name));
    if (!st) {
      if (st.error().isErrno(EEXIST)) continue;
      return st.error();
    }
    if (::unlinkat(src->fd.get(), src->name.c_str(), 0) < 0) {
      return Error::sys("remove", srcShown, errno);
    }
    return {};
  }
  return Error("no free name in the trash for " + srcShown);
}

std::vector<RecoveredFile> listRecovered(const std::string& dataDir, const std::vector<TrashFolder>& folders) {
  std::vector<RecoveredFile> out;
  const std::string root = trashRoot(dataDir);
  walkFiles(root, [&](const std::string& r, const struct stat& st, int, const char*) {
    size_t slash = r.find('/');
    if (slash == std::string::npos) return;  // needs a folder ID and a name
    RecoveredFile f;
    f.CopyPath = root + "/" + r;
    f.FolderID = r.substr(0, slash);
    std::string rest = r.substr(slash + 1);
    f.FolderLabel = kNoLongerSynced;
    for (const TrashFolder& tf : folders) {
      if (tf.ID == f.FolderID) f.FolderLabel = tf.Label;
    }
    f.Size = st.st_size;
    f.When = mtimeMs(st);
    f.Name = baseName(rest);
    if (auto tn = parseTrashName(f.Name)) {
      f.Name = tn->original;
      f.When = int64_t(tn->trashed) * 1000;
    }
    size_t lastSlash = rest.rfind('/');
    f.Rel = (lastSlash == std::string::npos ? "" : rest.substr(0, lastSlash + 1)) + f.Name;
    f.Expires = f.When + kTrashKeepMs;
    out.push_back(std::move(f));
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const RecoveredFile& a, const RecoveredFile& b) { return a.When > b.When; });
  return out;
}

Result<std::string> restoreRecovered(const std::string& dataDir, const std::vector<TrashFolder>& folders,
                                     const std::string& trashPath) {
  std::optional<RecoveredFile> found;
  for (RecoveredFile& f : listRecovered(dataDir, folders)) {
    if (f.CopyPath == trashPath) found = std::move(f);
  }
  if (!found) return Error("That recovered file is no longer there.");
  const TrashFolder* folder = nullptr;
  for (const TrashFolder& tf : folders) {
    if (tf.ID == found->FolderID) folder = &tf;
  }
  if (!folder) return Error("Its folder is no longer synced on this device.");

  auto parent = openParentBeneath(folder->Dir, found->Rel, true);
  if (!parent) return parent.error();
  const std::string relDir = dirName(found->Rel);
  const std::string targetDir = relDir == "." ? folder->Dir : joinPath(folder->Dir, relDir);
  auto [stem, ext] = splitExtension(parent->name);

  // Reached beneath the trash's root one directory at a time.
  auto src = openParentBeneath(trashRoot(dataDir), inTrash(trashRoot(dataDir), trashPath), false);
  if (!src) return src.error();
  UniqueFd srcDirFd = std::move(src->fd);
  const std::string srcName = src->name;

  UniqueFd srcFile;
  for (int n = 0; n < kMaxRestoreNames; ++n) {
    std::string name = n == 0   ? parent->name
                       : n == 1 ? stem + " (recovered)" + ext
                                : strf("%s (recovered %d)%s", stem.c_str(), n, ext.c_str());
    struct stat st;
    if (::fstatat(parent->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return Error::sys("lstat", joinPath(targetDir, name), errno);
    const std::string target = joinPath(targetDir, name);
    if (!srcFile.valid()) {
      if (renameNoReplace(srcDirFd.get(), srcName.c_str(), parent->fd.get(), name.c_str()) == 0) {
        return target;
      }
      int e = errno;
      if (e == EEXIST) continue;
      if (e == ENOENT) return Error("That recovered file is no longer there.");
      if (e != EXDEV) return Error("rename " + trashPath + ": " + errnoText(e));
      int fd = ::openat(srcDirFd.get(), srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Error::sys("open", trashPath, errno);
      srcFile = UniqueFd(fd);
    }
    if (::lseek(srcFile.get(), 0, SEEK_SET) < 0) return Error::sys("seek", trashPath, errno);
    Status st2 = copyIntoNew(srcFile.get(), parent->fd.get(), name, 0644, target);
    if (!st2) {
      if (st2.error().isErrno(EEXIST)) continue;
      return st2.error();
    }
    ::unlinkat(srcDirFd.get(), srcName.c_str(), 0);
    return target;
  }
  return Error("no free name to restore " + found->Name + " into " + targetDir);
}

Status deleteRecovered(const std::string& dataDir, const std::string& trashPath) {
  // Only a copy the listing shows may be deleted: never the trash itself,
  // a folder's directory of copies, or anything outside the trash.
  for (const RecoveredFile& f : listRecovered(dataDir, {})) {
    if (f.CopyPath != trashPath) continue;
    auto at = openParentBeneath(trashRoot(dataDir), inTrash(trashRoot(dataDir), trashPath), false);
    if (!at) return at.error();
    if (::unlinkat(at->fd.get(), at->name.c_str(), 0) < 0) return Error::sys("remove", trashPath, errno);
    return {};
  }
  return Error("not a recovered file");
}

void pruneTrash(const std::string& dataDir, time_t now) {
  (void)walkTrash(dataDir, "", int64_t(now) * 1000 - kTrashKeepMs);
}

void Trash::countFolder(const std::string& folderID) {
  {
    MutexLock lock(mu_);
    if (countedAll_ || counted_.count(folderID)) return;
  }
  recount(folderID);
}

int64_t Trash::count() {
  bool all;
  {
    MutexLock lock(mu_);
    all = countedAll_;
  }
  if (!all) recount("");
  MutexLock lock(mu_);
  int64_t n = 0;
  for (const auto& [id, c] : counts_) n += c;
  return n;
}

int64_t Trash::count(const std::string& folderID) {
  countFolder(folderID);
  MutexLock lock(mu_);
  auto it = counts_.find(folderID);
  return it == counts_.end() ? 0 : it->second;
}

void Trash::recount(const std::string& folderID) {
  for (int tries = 1;; ++tries) {
    uint64_t before;
    {
      MutexLock lock(mu_);
      before = ops_;
    }
    Counts kept = walkTrash(dataDir_, folderID, std::nullopt).kept;
    MutexLock lock(mu_);
    // An operation during the walk may or may not be in it: walk again. A
    // trash that never stands still keeps the last walk, off by at most the
    // overlapping operations until the next prune.
    if (ops_ != before && tries < kRecountTries) continue;
    if (folderID.empty()) {
      counts_ = std::move(kept);
      countedAll_ = true;
    } else {
      counts_[folderID] = kept[folderID];
      counted_.insert(folderID);
    }
    return;
  }
}

void Trash::changed(const std::string& folderID, int64_t delta) {
  MutexLock lock(mu_);
  ++ops_;
  int64_t& n = counts_[folderID];
  n = std::max<int64_t>(0, n + delta);
}

Status Trash::add(const std::string& folderID, const std::string& root, const std::string& rel, time_t now,
                  const std::string& srcName) {
  QLM_TRY(toTrash(dataDir_, folderID, root, rel, now, srcName));
  changed(folderID, +1);
  return {};
}

std::vector<RecoveredFile> Trash::list(const std::vector<TrashFolder>& folders) const {
  return listRecovered(dataDir_, folders);
}

Result<std::string> Trash::restore(const std::vector<TrashFolder>& folders, const std::string& trashPath) {
  auto r = restoreRecovered(dataDir_, folders, trashPath);
  if (r) changed(folderOf(inTrash(trashRoot(dataDir_), trashPath)), -1);
  return r;
}

Status Trash::remove(const std::string& trashPath) {
  QLM_TRY(deleteRecovered(dataDir_, trashPath));
  changed(folderOf(inTrash(trashRoot(dataDir_), trashPath)), -1);
  return {};
}

void Trash::prune(time_t now) {
  uint64_t before;
  {
    MutexLock lock(mu_);
    before = ops_;
  }
  TrashWalk w = walkTrash(dataDir_, "", int64_t(now) * 1000 - kTrashKeepMs);
  MutexLock lock(mu_);
  if (ops_ == before) {
    // Nothing else changed the trash meanwhile: the walk is the count.
    counts_ = std::move(w.kept);
    countedAll_ = true;
    return;
  }
  for (const auto& [id, n] : w.deleted) {
    int64_t& c = counts_[id];
    c = std::max<int64_t>(0, c - n);
  }
}

}  // namespace qlm
