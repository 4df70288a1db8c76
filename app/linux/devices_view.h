// What the Computers page shows for a Snapshot, without GTK: the computers
// of the account, this one first and the others by name, each with its
// icon, kind, status tone and text, and whether it can be removed. Pure.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/linux/tone.h"
#include "core/app/snapshot.h"

namespace qlm::ui {

// The second group's text under the list.
inline constexpr const char* kDevicesFooter =
    "That computer is signed out and can sign in again later.\n\nTo add a computer, install Quillmoor on it "
    "and sign in with the same account.";

struct DeviceRowView {
  std::string id;
  std::string title;     // the computer's name
  std::string subtitle;  // its kind, and "This computer" for this one
  const char* icon = "computer-symbolic";
  Tone tone = Tone::Off;
  std::string status;
  bool showMore = false;       // the menu with "Remove"
  bool moreSensitive = false;  // not while its removal runs
};

struct DevicesView {
  std::string description;  // plain text
  std::vector<DeviceRowView> rows;
};

// "Linux laptop", "Windows desktop", "MacBook", "Mac", or "" for a system
// this program does not know.
std::string deviceKind(const std::string& platform);
// The row's icon for the form of the computer.
const char* deviceIcon(const std::string& platform);

// The computers in the order shown: this computer first, then the others
// by name without regard to case, equal names in the snapshot's order.
// When the list does not hold this computer (no device list has arrived
// yet), it is added from the snapshot's own ID and name.
std::vector<PeerStatus> sortedDevices(const Snapshot& s);

// The page for `s`. `removing` holds the computers whose removal runs;
// `canRemove` says whether the core can remove a computer at all; `nowMs`
// is the time "last seen" is measured from.
DevicesView devicesView(const Snapshot& s, const std::set<std::string>& removing, bool canRemove, int64_t nowMs);

// The question before a removal: Remove NAME from your account?
std::string removeHeading(const std::string& name);

}  // namespace qlm::ui
