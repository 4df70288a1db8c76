// What the Folders page shows for a Snapshot, without GTK: the rows of the
// folders synced here and of those offered by the other computers, their
// texts and tones, which group and child are visible, the texts of the
// page's dialogs and the rule that lets a join go ahead. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/linux/tone.h"
#include "core/app/snapshot.h"

namespace qlm::ui {

// One folder synced on this computer.
struct FolderRowView {
  std::string id;
  std::string title;     // the label
  std::string subtitle;  // "~/Photos\n1,234 files · 5.2 MB · also on desk"
  std::string path;      // where it is, for "Open folder"
  Tone tone = Tone::Off;
  std::string status;  // the core's status text, shown as it is
  bool paused = false;
  // While a pull has files or bytes left: the bar's fraction and text.
  bool showProgress = false;
  double fraction = 0;
  std::string progressText;  // "12 files, 1.2 GB left, about 2 minutes remaining"
};

// One folder another computer offers.
struct AvailRowView {
  std::string id;
  std::string title;     // the label
  std::string subtitle;  // "On desk", or "On desk · offline now"
};

struct FoldersView {
  // The banner about the missing service connection.
  bool banner = false;
  std::vector<FolderRowView> mine;
  std::vector<AvailRowView> others;
  bool showMine = false;
  bool showOthers = false;
  // "list" when there is a folder of either kind, else "empty".
  const char* child = "empty";
};

// How long after the start the page waits before it reports that the
// service is not connected (a start connects within that time).
inline constexpr int64_t kServiceGraceMs = 8000;

// The page for snapshot `s`; `sinceStartMs` is how long the interface has
// been running, `home` the home directory that paths are shortened to.
FoldersView foldersView(const Snapshot& s, int64_t sinceStartMs, const std::string& home);

// The tone of a folder's status: a missing folder or a "Problem…" is a
// problem, "Syncing…" busy, "Waiting…" waiting, exactly "Up to date" good;
// anything else is off.
Tone folderTone(const FolderView& f);

// The two subtitle lines of a folder: where it is, then its file count, its
// size and the other computers that have it.
std::string folderSubtitle(const FolderView& f, const std::string& home);

// The progress of a pull under way: "N files, X left", and ", about T
// remaining" once the core gives a time; "" when nothing is left.
std::string progressText(const FolderView& f);
// How much of the pull is done, 0 to 1, by bytes (by files when the pull
// moves no bytes).
double progressFraction(const FolderView& f);

// Dialog texts.
std::string addConfirmHeading(const std::string& path);  // Sync “Photos”?
std::string stopHeading(const std::string& label);       // Stop syncing “Photos”?
std::string joinHeading(const std::string& label);       // Sync “Photos” here?
std::string joinBody(const std::string& label, const std::string& from);
std::string chooseLocationTitle(const std::string& label);  // Choose where to keep “Photos”

// Where a joined folder goes when the user picks `parent` in the chooser:
// a new subfolder of `parent` named after the label. The label comes from
// another computer, so it is made safe as one file name first.
std::string keepInPath(const std::string& parent, const std::string& label, const std::string& home);

// "Sync here" is possible when the location has no problem and is not empty.
bool joinAllowed(const std::string& problem, const std::string& locationText);

// Numbers the checks of one dialog so that only the newest one's result is
// used, whatever order they finish in.
class CheckCounter {
 public:
  // Starts a check; returns its number.
  uint64_t begin() { return ++n_; }
  // True while no newer check has begun since check `ticket`.
  bool current(uint64_t ticket) const { return ticket == n_; }

 private:
  uint64_t n_ = 0;
};

}  // namespace qlm::ui
