// The resources built into the program: the application icons (found by
// GTK under the application's resource path) and the About logos.
#pragma once

namespace qlm::ui {

// Registers them with GLib; later calls do nothing. Call before the
// application starts up.
void registerResources();

}  // namespace qlm::ui
