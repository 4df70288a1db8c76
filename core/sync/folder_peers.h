// What the folder side makes of other computers' announced folders: the
// folders they offer that are not synced here (`networkFolders`), the idle
// status line of a folder, and which computers list each folder. Pure
// functions over a picture of the peers that the engine takes under its
// lock; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/link/peer_state.h"

namespace qlm {

// One folder another computer offers and this one does not sync.
struct NetFolder {
  std::string ID;          // "id"
  std::string Label;       // "label"
  std::string Rel;         // "rel", left out when empty
  int64_t Gen = 0;         // "gen"
  std::string From;        // display name of the offering computer
  std::string FromID;      // its device ID
  bool Reachable = false;  // it has a link to this computer now
};

// One other computer with an announced state.
struct PeerFolders {
  std::string id;                   // device ID
  std::string name;                 // display name (device list, else announced, else "another device")
  bool listed = true;               // on the account's device list
  bool linked = false;              // has a link now
  std::vector<FolderInfo> folders;  // as announced
};

// Folders offered by listed peers that `syncedHere` says are not synced
// here, one per folder id (a linked offer is preferred), sorted by label
// without regard to case.
std::vector<NetFolder> networkFolders(const std::vector<PeerFolders>& peers,
                                      const std::function<bool(const std::string&)>& syncedHere);

// The status of a folder with no pull status and no problem:
// "Not on any other computer yet", "Up to date" or "Waiting to reach NAME".
std::string idleStatus(const std::vector<PeerFolders>& peers, const std::string& folderID);

// Folder ID to the display names of the peers that list it, each list
// sorted by byte value.
std::map<std::string, std::vector<std::string>> folderDevices(const std::vector<PeerFolders>& peers);

inline constexpr const char* kStatusNotShared = "Not on any other computer yet";
inline constexpr const char* kStatusUpToDate = "Up to date";
inline constexpr const char* kStatusWaitingPrefix = "Waiting to reach ";
inline constexpr const char* kStatusFolderNotFound = "Folder not found";
inline constexpr const char* kStatusPaused = "Paused";

}  // namespace qlm
