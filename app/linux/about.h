// The About dialog: icon, name, version, one sentence, links to help,
// support and privacy, and the maker's logo and copyright. Main thread only.
#pragma once

#include <adwaita.h>

namespace qlm::ui {

struct App;

// The privacy policy of the program and its service.
inline constexpr const char* kPrivacyURL = "https://quillmoor.app/privacy";

// Shows the dialog over the main window when there is one, else on its
// own, and returns it.
AdwWindow* showAbout(App& app);

}  // namespace qlm::ui
