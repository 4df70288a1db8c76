// The interface's own settings, kept apart from the core's configuration
// in "linux-ui.json" in the data directory. Main thread only.
#pragma once

#include <string>

namespace qlm::ui {

struct UiPrefs {
  bool Autostart = false;          // the user turned on start at login
  bool BackgroundNoticed = false;  // the "still syncing" notice was sent
  std::string path;                // full path of the file (not stored)

  // The file's text: both keys, two-space indentation.
  std::string encode() const;
  // Writes the file (".tmp", then renamed over it, mode 0600). A failure
  // is not reported: the settings then live in memory only.
  void save() const;
};

// Loads "linux-ui.json" from `dataDir`. A missing or unreadable file gives
// the defaults; keys match without regard to case, unknown keys are
// ignored, and a value that cannot be decoded keeps its default.
UiPrefs loadPrefs(const std::string& dataDir);

}  // namespace qlm::ui
