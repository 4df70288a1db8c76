// What a computer announces about itself on the control stream of every
// link: its name, the folders it syncs with their current generations, the
// peers it reaches directly, and whether it relays. Plain values; safe to copy
// between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlm {

// One folder inside a PeerState.
struct FolderInfo {
  std::string ID;     // the folder ID shared by every computer that syncs it
  std::string Label;  // the folder's label
  std::string Rel;    // where it lives relative to the home folder, or ""
  int64_t Gen = 0;    // the folder's generation; compared only for equality
  bool operator==(const FolderInfo&) const = default;
};

struct PeerState {
  std::string Name;                 // the computer's name
  std::vector<FolderInfo> Folders;  // in no particular order
  std::vector<std::string> Reach;   // peers linked not through a relay, sorted
  bool Relay = false;               // serves relay streams for the account
  bool operator==(const PeerState&) const = default;
};

// Limits on what is accepted from a peer.
inline constexpr size_t kMaxPeerName = 64;
inline constexpr size_t kMaxPeerFolders = 500;
inline constexpr size_t kMaxPeerReach = 200;
inline constexpr size_t kMaxFolderLabel = 200;
inline constexpr size_t kMaxFolderRel = 1000;

// A folder ID that is safe as a single file name: 1 to 64 bytes of ASCII
// letters, digits, "-" and "_". Folder IDs name files in the data directory,
// so IDs from peers and from the device cache must pass this.
bool safeFolderID(std::string_view id);

// Applies the acceptance rules to an announcement from a peer: false when
// the whole announcement is to be ignored (name over 64 bytes, more than 500
// folders or more than 200 reachable devices); otherwise drops the folders
// that break the folder rules (unsafe or over-long ID, empty or over-long
// label, over-long relative path) and replaces control characters in the
// name and the labels, which end up in log lines and on screen.
bool acceptPeerState(PeerState& st);

// The JSON text of a state: {"name","folders","reach" (omitted when empty),
// "relay" (omitted when false)}, folders as {"id","label","rel" (omitted
// when empty),"gen"}.
std::string encodePeerState(const PeerState& st);

}  // namespace qlm
