// Start at login. Outside a sandbox the program writes its autostart
// desktop entry into the user's autostart directory (and removes it), and
// that entry on disk is the truth. Inside a Flatpak sandbox (FLATPAK_ID
// set) it asks the desktop portal instead, and the `Autostart` preference
// is the only record of the choice; the choice is repeated to the portal at
// every start (requestBackground), which also asks for permission to run
// with no window.
//
// changeAutostart does the work (a file, or the portal and the user's
// answer) and is called on a worker; recordAutostart then keeps the
// preference in step on the main loop. setAutostart is both in one call.
#pragma once

#include <string>

#include "app/linux/prefs.h"
#include "core/base/result.h"

namespace qlm::ui {

// FLATPAK_ID is set and not empty.
bool inSandbox();

// The user's autostart entry for this program:
// <user config dir>/autostart/app.quillmoor.QuillmoorPlus.desktop.
std::string autostartFile();

// The running program's path with symbolic links resolved (as it is when
// they cannot be).
Result<std::string> programPath();

// Whether start at login is on: the preference in a sandbox; otherwise
// whether the entry exists and is not switched off inside. Anything at the
// entry's place that is not a regular file of at most 64 KiB reads off.
bool autostartEnabled(const UiPrefs& prefs);

// Turns start at login on or off without touching the preferences. In a
// sandbox: the portal's answer (waited for, up to two minutes). Otherwise
// the entry is written (atomically, mode 0644, its directory made 0755) or
// removed; an entry already gone counts as removed. Safe from any thread.
Status changeAutostart(bool on);

// After changeAutostart succeeded: the preference follows, and is saved.
// Main thread only.
void recordAutostart(UiPrefs& prefs, bool on);

// changeAutostart, then recordAutostart on success. Main thread only.
Status setAutostart(UiPrefs& prefs, bool on);

// At start-up, in a sandbox only: asks the portal on a worker for the
// permission to run in the background and for the login state `autostart`,
// without waiting for the user. A failure is logged.
void requestBackground(bool autostart);

}  // namespace qlm::ui
