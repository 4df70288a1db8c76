// Recovered files: the trash in the data directory. A local file that a
// peer's change deletes or replaces is moved here first, under
// trash/<folder ID>/<its directories>/<stem> (<local time>)<extension>, and
// stays 30 days. Copies are never overwritten: every move and restore uses
// a rename that refuses to replace, or an exclusive create.
//
// The functions are safe from any thread; they take no engine locks. The
// caller passes the folders synced now.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace qlm {

inline constexpr int64_t kTrashKeepMs = 30LL * 24 * 3600 * 1000;

struct RecoveredFile {
  std::string Path;      // full path of the copy in the trash
  std::string Folder;    // label of its folder, or "A folder no longer synced"
  std::string FolderID;
  std::string Rel;       // where it was in its folder
  std::string Name;      // the name it had in its folder
  int64_t When = 0;      // ms since 1970: when it was trashed
  int64_t Size = 0;
  int64_t Expires = 0;   // When + 30 days
};

// A folder synced now, as the trash needs to know it.
struct TrashFolder {
  std::string ID;
  std::string Label;
  std::string Path;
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
// `now` is the time of trashing (0: the current time).
Status toTrash(const std::string& dataDir, const std::string& folderID, const std::string& root,
               const std::string& rel, time_t now = 0);

// Every copy in the trash, newest first.
std::vector<RecoveredFile> listRecovered(const std::string& dataDir,
                                         const std::vector<TrashFolder>& folders);
// Puts copy `trashPath` back into its folder under a free name; gives the
// path it was restored to.
Result<std::string> restoreRecovered(const std::string& dataDir,
                                     const std::vector<TrashFolder>& folders,
                                     const std::string& trashPath);
// Deletes copy `trashPath`; only a listed copy, never a directory.
Status deleteRecovered(const std::string& dataDir, const std::string& trashPath);
// Deletes every copy trashed more than 30 days before `now`.
void pruneTrash(const std::string& dataDir, time_t now);

}  // namespace qlm
