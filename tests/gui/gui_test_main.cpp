// Entry point of the tests that need a display (run by with_display.sh):
// GTK is initialised once, and one application object serves every test,
// as windows need one and GTK finds the built-in icons under its path.
#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/linux/resources.h"
#include "app/linux/style.h"
#include "core/app/datadir.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check()) {
    std::fprintf(stderr, "no display; run this through tests/gui/with_display.sh\n");
    return 1;
  }
  qlm::ui::registerResources();
  // Not unique: a test run must never hand over to another copy.
  AdwApplication* app = adw_application_new(qlm::kAppId, G_APPLICATION_NON_UNIQUE);
  if (!g_application_register(G_APPLICATION(app), nullptr, nullptr)) return 1;  // runs start-up
  qlm::ui::loadStyle();
  int rc = RUN_ALL_TESTS();
  g_object_unref(app);
  return rc;
}
