/*
 * Gives the pages a small set of widget builders and openers made from plain GTK, libadwaita and
 * GIO calls. SplitView appends its pages to a leaflet in call order, so setSidebar has to run
 * before setContent for the sidebar to come first; from then on the leaflet's "folded" property
 * switches the header buttons through bindings. The launch functions turn a path into a URI and
 * start an asynchronous call, so they return before anything has opened. SplitView and Banner keep
 * bare widget pointers and take no reference, so they depend on the widget tree to keep those
 * widgets alive.
 */
#include "app/linux/compat.h"

#include <cstdlib>
#include <memory>

#include "app/linux/gobj.h"
#include "core/base/paths.h"

namespace qlm::ui::compat {

GtkWidget* newToolbarView(GtkWidget* content) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_vexpand(content, TRUE);
  gtk_box_append(GTK_BOX(box), content);
  return box;
}

// With only the content in the box there is no previous sibling, and a null `after` inserts the
// bar first. With header and content present, a banner goes after the header, giving header,
// banner, content. The box must not get children after the content, or the next bar would land
// below it.
void toolbarAddTop(GtkWidget* view, GtkWidget* bar) {
  // Top bars stay above the content, which is always the last child.
  GtkWidget* content = gtk_widget_get_last_child(view);
  GtkWidget* after = content ? gtk_widget_get_prev_sibling(content) : nullptr;
  gtk_box_insert_child_after(GTK_BOX(view), bar, after);
}

void headerHideTitle(AdwHeaderBar* bar) {
  // An empty box is set because a header bar with no title widget falls back to showing the
  // window's title.
  adw_header_bar_set_title_widget(bar, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
}

SplitView::SplitView(int sidebarWidth, int contentWidth)
    : leaflet_(ADW_LEAFLET(adw_leaflet_new())), sidebarWidth_(sidebarWidth), contentWidth_(contentWidth) {
  // Lets the leaflet's own back gestures and shortcuts lead from the content to the sidebar,
  // beside the button made in fitContentHeader.
  adw_leaflet_set_can_navigate_back(leaflet_, TRUE);
}

void SplitView::setSidebar(GtkWidget* page, AdwHeaderBar* header) {
  gtk_widget_set_size_request(page, sidebarWidth_, -1);
  // Setting hexpand explicitly stops an expanding child inside the page from making the whole
  // sidebar expand, so spare width goes to the content.
  gtk_widget_set_hexpand(page, FALSE);
  sidebar_ = page;
  AdwLeafletPage* p = adw_leaflet_append(leaflet_, page);
  adw_leaflet_page_set_name(p, "sidebar");
  GtkWidget* sep = gtk_separator_new(GTK_ORIENTATION_VERTICAL);
  // The separator is a leaflet child like the pages. Marked not navigatable, it is skipped when a
  // gesture moves back, which would otherwise stop on a bare line.
  adw_leaflet_page_set_navigatable(adw_leaflet_append(leaflet_, sep), FALSE);
  // Side by side, the content is at the window's end, so the sidebar header shows end buttons only
  // when folded. SYNC_CREATE copies the present state at once instead of waiting for the first
  // fold.
  g_object_bind_property(leaflet_, "folded", header, "show-end-title-buttons", G_BINDING_SYNC_CREATE);
}

void SplitView::setContent(GtkWidget* page) {
  gtk_widget_set_size_request(page, contentWidth_, -1);
  gtk_widget_set_hexpand(page, TRUE);
  content_ = page;
  adw_leaflet_page_set_name(adw_leaflet_append(leaflet_, page), "content");
  // Makes the content the side that shows if the layout is folded from the start; without this the
  // leaflet would stay on the first page appended.
  adw_leaflet_set_visible_child(leaflet_, page);
}

// May be called for several headers. The click handler captures this SplitView and titles_ keeps
// each title widget, so the SplitView must outlive the buttons, and the headers must still exist
// whenever setContentTitle runs.
void SplitView::fitContentHeader(AdwHeaderBar* header) {
  GtkWidget* back = gtk_button_new_from_icon_name("go-previous-symbolic");
  gtk_widget_set_tooltip_text(back, "Back");
  gtk_accessible_update_property(GTK_ACCESSIBLE(back), GTK_ACCESSIBLE_PROPERTY_LABEL, "Back", -1);
  adw_header_bar_pack_start(header, back);
  // The back button goes first, before any button the page packed itself.
  if (GtkWidget* box = gtk_widget_get_parent(back); GTK_IS_BOX(box)) {
    gtk_box_reorder_child_after(GTK_BOX(box), back, nullptr);
  }
  g_object_bind_property(leaflet_, "folded", back, "visible", G_BINDING_SYNC_CREATE);
  g_object_bind_property(leaflet_, "folded", header, "show-start-title-buttons", G_BINDING_SYNC_CREATE);
  connect(back, "clicked", [this](GtkButton*) { setShowContent(false); });
  // Starts from the stored title, so a header fitted after setContentTitle shows the same text as
  // the earlier ones.
  GtkWidget* title = adw_window_title_new(title_.c_str(), nullptr);
  adw_header_bar_set_title_widget(header, title);
  titles_.push_back(ADW_WINDOW_TITLE(title));
}

void SplitView::setContentTitle(const std::string& title) {
  title_ = title;
  for (AdwWindowTitle* t : titles_) adw_window_title_set_title(t, title.c_str());
}

bool SplitView::collapsed() const { return adw_leaflet_get_folded(leaflet_); }

// Does nothing while the wanted page has not been set. The choice is also kept while both sides
// show, and takes effect at the next fold.
void SplitView::setShowContent(bool content) {
  GtkWidget* child = content ? content_ : sidebar_;
  if (child) adw_leaflet_set_visible_child(leaflet_, child);
}

bool SplitView::showContent() const { return content_ && adw_leaflet_get_visible_child(leaflet_) == content_; }

namespace {
// Null for a null widget and for one not yet placed in a window; the dialogs built from it then
// have no owner.
GtkWindow* windowOf(GtkWidget* w) {
  if (!w) return nullptr;
  GtkRoot* root = gtk_widget_get_root(w);
  return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// The caller owns the returned context and must release it. Without a parent the default display
// is used, and with no display at all the result is null, which GIO accepts.
GAppLaunchContext* launchContext(GtkWidget* parent) {
  GdkDisplay* display = parent ? gtk_widget_get_display(parent) : gdk_display_get_default();
  return display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
}

void launchDefault(GtkWidget* parent, const std::string& uri) {
  GAppLaunchContext* ctx = launchContext(parent);
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), ctx, nullptr,
      [](GObject*, GAsyncResult* res, gpointer) {
        // Nothing is reported to the user when no application opens it.
        g_app_info_launch_default_for_uri_finish(res, nullptr);
      },
      nullptr);
  // GIO holds its own reference while the launch is pending, so ours can go right after the call
  // starts.
  if (ctx) g_object_unref(ctx);
}

std::string fileUri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}
}  // namespace

AdwMessageDialog* newAlertDialog(GtkWidget* parent, const std::string& heading, const std::string& body) {
  GtkWidget* d = adw_message_dialog_new(windowOf(parent), heading.c_str(), body.c_str());
  return ADW_MESSAGE_DIALOG(d);
}

void presentAlert(AdwMessageDialog* dialog) { gtk_window_present(GTK_WINDOW(dialog)); }

AdwWindow* newDialog(GtkWidget* parent, const std::string& title, int width) {
  GtkWidget* w = adw_window_new();
  gtk_window_set_title(GTK_WINDOW(w), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w), width, -1);
  gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
  // Only a dialog with an owner is modal; it then also closes along with that owner. Without one
  // it is an ordinary independent window.
  if (GtkWindow* owner = windowOf(parent)) {
    gtk_window_set_transient_for(GTK_WINDOW(w), owner);
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
  }
  // Escape closes it, as it does a dialog.
  GtkEventController* keys = gtk_shortcut_controller_new();
  // The shortcut takes over the trigger and the action, the controller takes the shortcut, and the
  // widget takes the controller, so nothing here is released by hand.
  gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                       gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                                                        gtk_named_action_new("window.close")));
  gtk_widget_add_controller(w, keys);
  return ADW_WINDOW(w);
}

AdwToast* newPlainToast(const std::string& text) {
  // Toast titles are always markup here; escape so that "&" or "<" in a
  // file name shows as it is.
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  AdwToast* t = adw_toast_new(escaped);
  // The toast has copied the title by now, so the escaped text can be freed.
  g_free(escaped);
  return t;
}

// Starts hidden; setRevealed(true) slides it in. The label wraps, so a long text grows in height
// instead of forcing the window wider.
Banner::Banner(const std::string& text) {
  revealer_ = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(revealer_), GTK_REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(box, "banner");
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_hexpand(label, TRUE);
  gtk_box_append(GTK_BOX(box), label);
  gtk_revealer_set_child(GTK_REVEALER(revealer_), box);
  gtk_revealer_set_reveal_child(GTK_REVEALER(revealer_), FALSE);
}

void Banner::setRevealed(bool revealed) { gtk_revealer_set_reveal_child(GTK_REVEALER(revealer_), revealed); }

// Reports the state last asked for, which changes at once, not whether the sliding has finished.
bool Banner::revealed() const { return gtk_revealer_get_reveal_child(GTK_REVEALER(revealer_)); }

GtkNativeDialog* chooseFolder(GtkWidget* parent, const std::string& title, const std::string& accept,
                              std::function<void(GFile*)> done) {
  if (const char* pick = std::getenv("QLM_CHOOSE_FOLDER"); pick && *pick) {
    // A path, or an address such as sftp://host/dir (no local path).
    GFile* chosen = g_file_new_for_commandline_arg(pick);
    // Posted instead of called directly, so that `done` runs after this function has returned, as
    // it does with a real chooser. The file is released after `done`, which must take its own
    // reference to keep it.
    postToMain([chosen, done = std::move(done)] {
      done(chosen);
      g_object_unref(chosen);
    });
    return nullptr;
  }
  // A native chooser is not a widget and no window owns it, so the reference made here is what
  // keeps it alive. The caller gets a borrowed pointer that must not be used once the response has
  // been handled.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), windowOf(parent), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, accept.c_str(), nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  connect(chooser, "response", [done = std::move(done)](GtkNativeDialog* d, int response) {
    // Stays null for every response but accept, so cancelling and closing both reach `done` as
    // null.
    GFile* chosen = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) chosen = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
    done(chosen);
    if (chosen) g_object_unref(chosen);
    // The chooser was ours until it answered; let it go once this handler is over.
    postToMain([d] { g_object_unref(d); });
  });
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return GTK_NATIVE_DIALOG(chooser);
}

void loadCss(GtkCssProvider* provider, const char* css) { gtk_css_provider_load_from_data(provider, css, -1); }

void launchUri(GtkWidget* parent, const std::string& uri) { launchDefault(parent, uri); }

void launchFile(GtkWidget* parent, const std::string& path) {
  std::string uri = fileUri(path);
  if (!uri.empty()) launchDefault(parent, uri);
}

void showFileInFolder(GtkWidget* parent, const std::string& path) {
  std::string uri = fileUri(path);
  GApplication* app = g_application_get_default();
  GDBusConnection* bus = app ? g_application_get_dbus_connection(app) : nullptr;
  // Without a default application, a session bus connection or a usable URI the file manager
  // cannot be asked, so the folder is opened directly, with no item selected.
  if (uri.empty() || !bus) {
    launchFile(parent, dirName(path));
    return;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  // The caller's path may be gone when the reply comes, so the folder travels as a heap copy. The
  // callback takes it back into a unique_ptr, which frees it on both outcomes.
  auto* folder = new std::string(dirName(path));
  // The "as" in "(ass)" consumes the builder, so it needs no clearing; the last "s" is the startup
  // ID. -1 means the default D-Bus timeout.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        // No file manager answers: open the folder itself.
        g_error_free(err);
        // Passes no parent, since that widget may have been destroyed while the call was pending;
        // launchContext then uses the default display.
        launchFile(nullptr, *folder);
      },
      folder);
}

}  // namespace qlm::ui::compat
