/*
 * Turns a snapshot into the texts, tones and flags the page draws, from its arguments alone.
 * foldersView() calls the helpers for each folder, and one result steers the next: an empty
 * progressText() hides the bar, and progressFraction() is asked only when the bar shows. The
 * remaining functions word the page's dialogs and decide whether a join may go ahead.
 */
#include "app/linux/folders_view.h"

#include <algorithm>

#include "app/linux/format.h"
#include "core/app/config.h"
#include "core/base/paths.h"
#include "core/base/text.h"

namespace qlm::ui {

// Missing is tested first, so it wins over whatever the status text says. The prefixes must match
// the core's wording; a text that fits none falls through to Off, as would "Up to date" with
// anything after it.
Tone folderTone(const FolderView& f) {
  if (f.Missing) return Tone::Problem;
  if (hasPrefix(f.StatusText, "Problem")) return Tone::Problem;
  if (hasPrefix(f.StatusText, "Syncing")) return Tone::Busy;
  if (hasPrefix(f.StatusText, "Waiting")) return Tone::Waiting;
  if (f.StatusText == "Up to date") return Tone::Good;
  return Tone::Off;
}

std::string folderSubtitle(const FolderView& f, const std::string& home) {
  std::string details = thousands(f.Files) + (f.Files == 1 ? " file" : " files");
  details += " · " + fmtBytes(f.Size);
  if (!f.OnDevices.empty()) details += " · also on " + joinAnd(f.OnDevices);
  return tildePath(f.Dir, home) + "\n" + details;
}

std::string progressText(const FolderView& f) {
  // Files or bytes alone are enough for a text: 12 files and 0 bytes give "12 files, 0 bytes
  // left".
  if (f.FilesLeft <= 0 && f.BytesLeft <= 0) return "";
  std::string t =
      thousands(f.FilesLeft) + (f.FilesLeft == 1 ? " file, " : " files, ") + fmtBytes(f.BytesLeft) + " left";
  if (f.SecondsLeft >= 0) t += ", " + aboutDuration(f.SecondsLeft) + " remaining";
  return t;
}

// With 200 bytes to pull and 50 left this gives 150 / 200 = 0.75. Both totals at 0 give 0, and the
// clamp holds the bar in range when more is left than the total.
double progressFraction(const FolderView& f) {
  double done = 0;
  if (f.BytesToPull > 0) {
    done = static_cast<double>(f.BytesToPull - f.BytesLeft) / static_cast<double>(f.BytesToPull);
  } else if (f.FilesToPull > 0) {
    done = static_cast<double>(f.FilesToPull - f.FilesLeft) / static_cast<double>(f.FilesToPull);
  }
  return std::clamp(done, 0.0, 1.0);
}

FoldersView foldersView(const Snapshot& s, int64_t sinceStartMs, const std::string& home) {
  FoldersView v;
  v.banner = s.SignedIn && !s.ServiceState.Connected && sinceStartMs > kServiceGraceMs;
  for (const FolderView& f : s.Folders) {
    FolderRowView r{f.ID, f.Label, folderSubtitle(f, home), f.Dir, folderTone(f), f.StatusText};
    r.paused = f.Paused;
    r.progressText = progressText(f);
    // A paused folder keeps its text but shows no bar.
    r.showProgress = !f.Paused && !r.progressText.empty();
    if (r.showProgress) r.fraction = progressFraction(f);
    v.mine.push_back(std::move(r));
  }
  for (const AvailableFolder& a : s.Available) {
    std::string sub = "On " + a.From;
    if (!a.Reachable) sub += " · offline now";
    v.others.push_back({a.ID, a.Label, sub});
  }
  v.showMine = !v.mine.empty();
  v.showOthers = !v.others.empty();
  v.child = (v.showMine || v.showOthers) ? "list" : "empty";
  return v;
}

std::string addConfirmHeading(const std::string& path) { return "Sync “" + baseName(path) + "”?"; }

std::string stopHeading(const std::string& label) { return "Stop syncing “" + label + "”?"; }

std::string joinHeading(const std::string& label) { return "Sync “" + label + "” here?"; }

std::string joinBody(const std::string& label, const std::string& from) {
  return "“" + label + "” from " + from + " will be kept the same here and on your other computers that have it.";
}

std::string chooseLocationTitle(const std::string& label) { return "Choose where to keep “" + label + "”"; }

std::string keepInPath(const std::string& parent, const std::string& label, const std::string& home) {
  return tildePath(joinPath(parent, cleanLabel(label)), home);
}

// Spaces alone count as an empty location.
bool joinAllowed(const std::string& problem, const std::string& locationText) {
  return problem.empty() && !trimSpace(locationText).empty();
}

}  // namespace qlm::ui
