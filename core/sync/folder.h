// One synced folder as the configuration records it: its ID, the label every
// computer shows, and where it is on this computer. Plain values; safe to
// copy between threads.
#pragma once

#include <string>

namespace qlm {

struct Folder {
  std::string ID;       // 16 lower-case hex for folders made here
  std::string Label;    // display name, the same on every computer
  std::string Dir;      // absolute, cleaned
  std::string Rel;      // relative to the home folder, or ""
  bool Paused = false;  // neither pulled nor served until resumed
  bool operator==(const Folder&) const = default;
};

}  // namespace qlm
