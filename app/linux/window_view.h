// What the main window shows for a Snapshot and its environment, without
// GTK: the sidebar entries, which view is up, the recovered-files badge,
// the first size and the first page. Pure.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/app/snapshot.h"

namespace qlm::ui {

struct SidebarEntry {
  const char* key;  // also the page's name in the pages stack
  const char* title;
  const char* icon;
};

// In sidebar order.
inline constexpr std::array<SidebarEntry, 4> kSidebar = {{
    {"folders", "Folders", "folder-symbolic"},
    {"devices", "Computers", "computer-symbolic"},
    {"recovered", "Recovered files", "document-revert-symbolic"},
    {"account", "Account", "avatar-default-symbolic"},
}};

// The index of the entry with `key`, or -1.
int sidebarIndex(std::string_view key);

// "main" when signed in, else "welcome".
const char* topView(const Snapshot& s);

struct Badge {
  bool visible = false;
  std::string text;  // plain decimal digits
};
// The count on the "Recovered files" row: shown while the count is positive.
Badge recoveredBadge(const Snapshot& s);

struct WindowSize {
  int width = 900;
  int height = 720;
  bool operator==(const WindowSize&) const = default;
};
// From QLM_SIZE (null when unset): "WIDTHxHEIGHT"; without an "x" the
// default; a part that is not a whole number from 0 up counts as 0.
WindowSize windowSize(const char* qlmSize);

// The first page: QLM_PAGE when it names a page, else "folders".
std::string startPage(const char* qlmPage);

}  // namespace qlm::ui
