#include "app/linux/about.h"

#include <ctime>
#include <string>

#include "app/linux/compat.h"
#include "app/linux/gobj.h"
#include "app/linux/shell.h"
#include "app/linux/widgets.h"
#include "app/linux/window.h"
#include "core/app/datadir.h"
#include "core/base/text.h"

namespace qlm::ui {

namespace {
constexpr const char* kHelpURL = "https://quillmoor.app/help";
constexpr const char* kSupportURL = "https://halvex.com/support";
constexpr const char* kCompany = "Halvex";

// The maker's logo for the scheme, or an empty Ref when it does not decode.
Ref<GdkTexture> logo(bool dark) {
  const char* path =
      dark ? "/app/quillmoor/QuillmoorPlus/about/logo-dark.png" : "/app/quillmoor/QuillmoorPlus/about/logo-light.png";
  // The lookup hands over a reference to the bytes, or null when the path is not in the compiled
  // resources. The data pointer points into those bytes, so they are released only after the
  // decoder has run.
  GBytes* bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
  Ref<GdkTexture> t = textureFromPNG(std::string_view(data, n));
  g_bytes_unref(bytes);
  return t;
}

int currentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900, so a stored 125 gives 2025.
  return tm.tm_year + 1900;
}

// Returns the widget it was given, so a margin can be set inside the call that appends it.
GtkWidget* spaced(GtkWidget* w, int top) {
  gtk_widget_set_margin_top(w, top);
  return w;
}
}  // namespace

AdwWindow* showAbout(App& app) {
  GtkWidget* parent = app.win ? GTK_WIDGET(app.win->window()) : nullptr;
  bool dark = adw_style_manager_get_dark(adw_style_manager_get_default());

  AdwWindow* dialog = compat::newDialog(parent, "About Quillmoor", 408);
  AdwHeaderBar* header = ADW_HEADER_BAR(adw_header_bar_new());
  compat::headerHideTitle(header);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_add_css_class(box, "about");
  if (dark) gtk_widget_add_css_class(box, "dark");
  gtk_widget_set_size_request(box, 360, -1);

  GtkWidget* icon = gtk_image_new_from_icon_name(kAppId);
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 64);
  gtk_box_append(GTK_BOX(box), icon);
  gtk_box_append(GTK_BOX(box), spaced(label("Quillmoor", {"name"}), 12));
  gtk_box_append(GTK_BOX(box), spaced(label(strf("Version %s", kAppVersion), {"version"}), 2));
  GtkWidget* sentence = wrapLabel("Keeps the folders you choose the same on every computer.", {"sentence"});
  gtk_label_set_justify(GTK_LABEL(sentence), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(sentence), 40);
  gtk_box_append(GTK_BOX(box), spaced(sentence, 12));

  // The string goes into Pango markup, hence a colour written as a span attribute. The links are
  // constants without markup characters, so nothing is escaped here; text from elsewhere would
  // need escaping first.
  std::string sep = strf("<span foreground=\"%s\"> · </span>", dark ? "#B7B7B7" : "#555555");
  std::string markup = strf("<a href=\"%s\">Help</a>%s<a href=\"%s\">Support</a>%s<a href=\"%s\">Privacy</a>", kHelpURL,
                            sep.c_str(), kSupportURL, sep.c_str(), kPrivacyURL);
  GtkWidget* links = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(links), markup.c_str());
  gtk_widget_add_css_class(links, "links");
  connect(links, "activate-link", [](GtkLabel* l, const char* uri) -> gboolean {
    openURI(GTK_WIDGET(l), uri);
    // TRUE tells GTK the link is handled. With FALSE the label's default handler would open it as
    // well.
    return TRUE;
  });
  gtk_box_append(GTK_BOX(box), spaced(links, 16));

  GtkWidget* company = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(company, GTK_ALIGN_CENTER);
  if (Ref<GdkTexture> t = logo(dark)) {
    GtkWidget* img = gtk_image_new_from_paintable(GDK_PAINTABLE(t.get()));
    gtk_image_set_pixel_size(GTK_IMAGE(img), 14);
    gtk_box_append(GTK_BOX(company), img);
  }
  gtk_box_append(GTK_BOX(company), label(strf("© %d %s", currentYear(), kCompany), {"company"}));
  gtk_box_append(GTK_BOX(box), spaced(company, 16));

  GtkWidget* view = compat::newToolbarView(box);
  compat::toolbarAddTop(view, GTK_WIDGET(header));
  adw_window_set_content(dialog, view);
  gtk_window_present(GTK_WINDOW(dialog));
  // Focus can only go to a widget inside a window, so this comes after the content is set.
  gtk_widget_grab_focus(links);
  return dialog;
}

}  // namespace qlm::ui
