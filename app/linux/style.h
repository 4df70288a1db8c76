// The application's look: its style sheet, the icon search path beside an
// installed program, and the colour scheme forced by QLM_COLOR. Main
// thread only; needs a display.
#pragma once

namespace qlm::ui {

// The style sheet, as text.
extern const char* const kStyleSheet;

// Installs the style sheet for the default display at the application
// priority, adds <program dir>/../share/icons to the icon search path when
// it exists, and applies QLM_COLOR ("dark" or "light"). Does nothing
// without a display.
void loadStyle();

}  // namespace qlm::ui
