// Recovered files: the trash in the data directory. A local file that a
// peer's change deletes or replaces is moved here first, under
// trash/<folder ID>/<its directories>/<stem> (<local time>)<extension>, and
// stays 30 days. Copies are never overwritten: every move and restore uses
// a rename that refuses to replace, or an exclusive create.
//
// The functions are safe from any thread; they take no engine locks. The
// caller passes the folders synced now. `Trash` runs the same operations
// and keeps the number of copies per folder, so that reading the count
// touches no disk.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/result.h"

namespace qlm {

inline constexpr int64_t kTrashKeepMs = 30LL * 24 * 3600 * 1000;

struct RecoveredFile {
  std::string CopyPath;  // full path of the copy in the trash
  std::string FolderLabel;  // label of its folder, or "A folder no longer synced"
  std::string FolderID;
  std::string Rel;   // where it was in its folder
  std::string Name;  // the name it had in its folder
  int64_t When = 0;  // ms since 1970: when it was trashed
  int64_t Size = 0;
  int64_t Expires = 0;  // When + 30 days
};

// A folder synced now, as the trash needs to know it.
struct TrashFolder {
  std::string ID;
  std::string Label;
  std::string Dir;
};

// "YYYY-MM-DD HH-MM-SS" in local time.
std::string trashTimestamp(time_t t);
// The stem and extension of a name: the extension runs from the last "."
// (a name whose only dot is its first character has an empty stem).
std::pair<std::string, std::string> splitExtension(const std::string& name);

// The parts of a trash name: the name the file had, and when it was
// trashed. Reads the plain and the numbered form.
struct TrashName {
  std::string original;
  time_t trashed = 0;
};
std::optional<TrashName> parseTrashName(const std::string& name);

// Moves file `rel` of the folder `folderID` at `root` into the trash of
// `dataDir`. The file is reached without following links inside the folder.
// `now` is the time of trashing (0: the current time). With `srcName`, the
// file taken is that name in `rel`'s directory, trashed as if it were `rel`
// (a version just swapped out of `rel`'s place).
Status toTrash(const std::string& dataDir, const std::string& folderID, const std::string& root, const std::string& rel,
               time_t now = 0, const std::string& srcName = {});

// Every copy in the trash, newest first.
std::vector<RecoveredFile> listRecovered(const std::string& dataDir, const std::vector<TrashFolder>& folders);
// Puts copy `trashPath` back into its folder under a free name; gives the
// path it was restored to.
Result<std::string> restoreRecovered(const std::string& dataDir, const std::vector<TrashFolder>& folders,
                                     const std::string& trashPath);
// Deletes copy `trashPath`; only a listed copy, never a directory.
Status deleteRecovered(const std::string& dataDir, const std::string& trashPath);
// Deletes every copy trashed more than 30 days before `now`.
void pruneTrash(const std::string& dataDir, time_t now);

// The trash of one data directory with the number of copies it holds per
// folder ID. A folder's count is taken by one walk of its part of the trash
// (countFolder, when the folder starts); count() walks the whole trash once
// for the parts never counted (folders no longer synced); from then on the
// operations below keep the counts, and prune, which walks everything
// anyway, takes them afresh. A copy that appears or goes behind its back is
// seen at the next prune.
//
// Safe from any thread; no lock is held during disk I/O. A walk that
// overlaps an operation of this object is taken again (up to 3 times).
class Trash {
 public:
  explicit Trash(std::string dataDir) : dataDir_(std::move(dataDir)) {}
  Trash(const Trash&) = delete;
  Trash& operator=(const Trash&) = delete;

  const std::string& dataDir() const { return dataDir_; }

  // Counts the copies of `folderID` unless they are counted already.
  void countFolder(const std::string& folderID) EXCLUDES(mu_);
  // The number of copies in the whole trash.
  int64_t count() EXCLUDES(mu_);
  // The number of copies of one folder (counted now if never counted).
  int64_t count(const std::string& folderID) EXCLUDES(mu_);

  // toTrash, listRecovered, restoreRecovered, deleteRecovered and
  // pruneTrash on this data directory, keeping the counts.
  Status add(const std::string& folderID, const std::string& root, const std::string& rel, time_t now = 0,
             const std::string& srcName = {}) EXCLUDES(mu_);
  std::vector<RecoveredFile> list(const std::vector<TrashFolder>& folders) const;
  Result<std::string> restore(const std::vector<TrashFolder>& folders, const std::string& trashPath) EXCLUDES(mu_);
  Status remove(const std::string& trashPath) EXCLUDES(mu_);
  void prune(time_t now) EXCLUDES(mu_);

 private:
  using Counts = std::map<std::string, int64_t>;
  // Walks again while operations overlapped the walk, then stores the
  // result for `folderID` (every folder when "").
  void recount(const std::string& folderID) EXCLUDES(mu_);
  void changed(const std::string& folderID, int64_t delta) EXCLUDES(mu_);

  const std::string dataDir_;
  Mutex mu_;
  Counts counts_ GUARDED_BY(mu_);
  std::set<std::string> counted_ GUARDED_BY(mu_);
  bool countedAll_ GUARDED_BY(mu_) = false;
  uint64_t ops_ GUARDED_BY(mu_) = 0;  // operations done so far, to see overlaps
};

}  // namespace qlm
