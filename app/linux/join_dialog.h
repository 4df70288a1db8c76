// The sync-it-here dialog for a folder another computer offers: where to
// keep it (the suggested place, typed, or picked in the folder chooser),
// each location checked by the core on a worker with only the newest
// answer shown, and "Sync here" enabled once a check has passed. The words
// and the rule come from folders_view. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "app/linux/compat.h"
#include "core/app/snapshot.h"

namespace qlm {
class App;
}

namespace qlm::ui {

// Opens the dialog over `parent` for `offer`; `core` checks the locations
// and must outlive the dialog. `sync` runs with the chosen path (a leading
// "~" expanded) when the user answers "Sync here". Returns the dialog.
AdwMessageDialog* openJoinDialog(GtkWidget* parent, qlm::App* core, const AvailableFolder& offer,
                                 std::function<void(const std::string& path)> sync);

}  // namespace qlm::ui
