// The checks made before a directory is synced: the path rules
// (`checkPath`), overlap with the folders already synced (`pathConflict`),
// and the advisory notes about a folder's size (`sizeUp`) and existing
// contents (`describeContents`). They touch only the disk, never a lock;
// sizeUp is bounded by its time limit. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/base/sync.h"
#include "core/sync/folder.h"

namespace qlm {

inline constexpr const char* kTextNoFolder = "No folder was chosen.";
inline constexpr const char* kTextFullPath = "The folder must be a full path.";
inline constexpr const char* kTextWholeDrive = "A whole drive cannot be synced. Choose a folder inside it.";
inline constexpr const char* kTextWholeHome =
    "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents.";
inline constexpr const char* kTextDataDir = "That folder holds Quillmoor data and cannot be synced.";
inline constexpr const char* kTextSystemFormat = "System and application folders cannot be synced (%s).";
inline constexpr const char* kTextNotAFolder = "That is a file, not a folder.";
inline constexpr const char* kTextSameAsFormat = "That folder is already synced as \"%s\".";
inline constexpr const char* kTextInsideFormat = "That folder is inside \"%s\", which is already synced.";
inline constexpr const char* kTextContainsFormat = "That folder contains \"%s\", which is already synced.";
inline constexpr const char* kTextAlreadySyncedHere = "That folder is already synced on this device.";
inline constexpr const char* kTextNotOffered = "That folder is not offered by any device right now.";
inline constexpr const char* kTextTooLongToCount =
    "This folder is very large (it took too long to count). Syncing it will take a long time and use a lot of "
    "space on every machine.";
inline constexpr const char* kTextManyFilesFormat =
    "This folder has more than %d files. Syncing it will take a long time and use a lot of space on every machine.";
inline constexpr const char* kTextManyBytesFormat =
    "This folder is over %d GB. Syncing it will take a long time and use a lot of space on every machine.";
inline constexpr const char* kTextOneItem = "It already contains 1 item. It will be copied to your other devices too.";
inline constexpr const char* kTextItemsFormat =
    "It already contains %d items. They will be copied to your other devices too.";

inline constexpr int kManyFiles = 50000;
inline constexpr int64_t kManyBytes = 50LL << 30;

// The first path rule that `path` breaks, or "". The rules are checked on
// the lexically cleaned path and on the path with every link resolved, so a
// folder that reaches a refused place through a link is refused too.
std::string checkPath(const std::string& path, const std::string& dataDir);

// `path` is `parent` or lies inside it (both cleaned; exact bytes).
bool sameOrInside(const std::string& parent, const std::string& path);

// The directories that cannot be synced, in the order they are checked.
std::vector<std::string> systemFolders();

// The overlap of `path` with one of `folders` (checked in the given order,
// letter case ignored), as the text to show, or "".
std::string pathConflictWith(const std::string& path, const std::vector<Folder>& folders);

// A note when the folder is very large, or "". Counting stops after `limit`.
std::string sizeUp(const std::string& path, Duration limit = std::chrono::seconds(2));

// A note about the items already directly inside the folder, or "".
std::string describeContents(const std::string& path);

// `path` with every link resolved: the real path of its longest existing
// leading part, followed by the rest.
std::string resolvedPath(const std::string& path);

}  // namespace qlm
