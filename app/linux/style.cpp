/*
 * Sets up the look of the whole display in one call: loadStyle installs the style sheet, adds an
 * icon directory found relative to the running executable, and then forces a colour scheme if the
 * environment asks for one. Each step after the display check stands alone, so a missing icon
 * directory does not stop the colour choice.
 */
#include "app/linux/style.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/linux/compat.h"
#include "core/base/paths.h"

namespace qlm::ui {

// Colours written as @name come from the theme and follow its light or dark variant. Rules with
// literal colours do not, so they have separate .dark rules, which apply when the widget also
// carries that class.
const char* const kStyleSheet = R"css(
.status-dot { min-width: 8px; min-height: 8px; border-radius: 99px; }
.status-dot.good { background-color: @success_color; }
.status-dot.busy { background-color: @accent_color; }
.status-dot.waiting { background-color: @warning_color; }
.status-dot.problem { background-color: @error_color; }
.status-dot.off { background-color: alpha(@window_fg_color, 0.3); }
.status-text.waiting { color: @warning_color; }
.status-text.problem { color: @error_color; }
.sidebar-badge {
  font-size: smaller;
  font-weight: bold;
  min-width: 14px;
  padding: 1px 6px;
  border-radius: 99px;
  color: @accent_fg_color;
  background-color: @accent_bg_color;
}
.provider { min-height: 38px; }
.provider.apple { background: #000000; color: #FFFFFF; }
.provider.apple:hover { background: #222222; }
.provider.apple.dark { background: #FFFFFF; color: #000000; }
.provider.apple.dark:hover { background: #E6E6E6; }
.welcome-go { min-height: 38px; }
.about { padding: 28px 24px 24px 24px; }
.about .name { font-size: 20px; font-weight: 600; color: #222222; }
.about .version { font-size: 13px; color: #555555; }
.about .sentence { font-size: 14px; color: #555555; }
.about .links { font-size: 13px; }
.about .company { font-size: 12px; color: #555555; }
.about.dark .name { color: #E9E9E9; }
.about.dark .version, .about.dark .sentence, .about.dark .company { color: #B7B7B7; }
row.property label.title { font-size: smaller; opacity: 0.55; }
row.property label.subtitle { font-size: inherit; opacity: 1; }
.banner { min-height: 30px; padding: 6px 12px; background-color: mix(@accent_bg_color, @window_bg_color, 0.7); }
)css";

namespace {
std::string programDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives an empty result, which makes the caller skip the icon path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return dirName(std::string(buf, static_cast<size_t>(n)));
}
}  // namespace

void loadStyle() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;

  GtkCssProvider* css = gtk_css_provider_new();
  compat::loadCss(css, kStyleSheet);
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display holds its own reference to the provider, so ours can go.
  g_object_unref(css);

  // An installed program finds its icon beside it: <prefix>/bin/quillmoor
  // and <prefix>/share/icons.
  if (std::string dir = programDir(); !dir.empty()) {
    // For a program in /usr/bin this leads to /usr/share/icons.
    std::string icons = joinPath(dir, "..", "share/icons");
    if (g_file_test(icons.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), icons.c_str());
    }
  }

  // The match is exact: unset, "Dark" or another value leaves the style manager's scheme as it is.
  const char* color = std::getenv("QLM_COLOR");
  AdwStyleManager* sm = adw_style_manager_get_default();
  if (color && std::strcmp(color, "dark") == 0) {
    adw_style_manager_set_color_scheme(sm, ADW_COLOR_SCHEME_FORCE_DARK);
  } else if (color && std::strcmp(color, "light") == 0) {
    adw_style_manager_set_color_scheme(sm, ADW_COLOR_SCHEME_FORCE_LIGHT);
  }
}

}  // namespace qlm::ui
