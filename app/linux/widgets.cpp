/*
 * Small builders for the GTK and libadwaita widgets the pages share, plus the dialogs and
 * launchers behind them. Menus and actions meet by name and a string target: rowMenu puts the
 * target on each item, and addWindowAction hands it to its callback. A status view is built once
 * by newStatusView and then changed through set. Builders return widgets for the caller to place
 * in a parent.
 */
#include "app/linux/widgets.h"

#include "app/linux/compat.h"

namespace qlm::ui {

namespace {
void addClasses(GtkWidget* w, Classes classes) {
  for (const char* c : classes) gtk_widget_add_css_class(w, c);
}
}  // namespace

GtkWidget* label(const std::string& text, Classes classes) {
  GtkWidget* l = gtk_label_new(text.c_str());
  addClasses(l, classes);
  return l;
}

GtkWidget* wrapLabel(const std::string& text, Classes classes) {
  GtkWidget* l = label(text, classes);
  gtk_label_set_wrap(GTK_LABEL(l), TRUE);
  // Breaks between words where it can and inside a word where it must, so a long path cannot force
  // the page wider.
  gtk_label_set_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  return l;
}

GtkWidget* actionRow(const std::string& title, const std::string& subtitle) {
  GtkWidget* row = adw_action_row_new();
  // Set before the texts, so a name such as "R&D" is shown as written instead of being parsed as
  // markup.
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
  return row;
}

GtkWidget* iconButton(const char* icon, const std::string& tooltip) {
  GtkWidget* b = gtk_button_new_from_icon_name(icon);
  gtk_widget_add_css_class(b, "flat");
  gtk_widget_set_tooltip_text(b, tooltip.c_str());
  // Screen readers name an icon-only button by its tooltip.
  gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, tooltip.c_str(), -1);
  gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
  return b;
}

GtkWidget* textButton(const std::string& text, Classes classes) {
  GtkWidget* b = gtk_button_new_with_label(text.c_str());
  addClasses(b, classes);
  gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
  return b;
}

GtkWidget* moreButton(GMenuModel* menu) {
  GtkWidget* b = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(b), "view-more-symbolic");
  gtk_menu_button_set_has_frame(GTK_MENU_BUTTON(b), FALSE);
  // The button takes its own reference to the model, so the caller may drop its one afterwards.
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(b), menu);
  gtk_widget_set_tooltip_text(b, "More");
  gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, "More", -1);
  gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
  return b;
}

void menuItem(GMenu* menu, const std::string& label, const char* action, const std::string& target) {
  GMenuItem* item = g_menu_item_new(label.c_str(), nullptr);
  // The item takes over the new floating variant, so it is not released here. The target is a
  // string, the parameter type addWindowAction declares.
  g_menu_item_set_action_and_target_value(item, action, g_variant_new_string(target.c_str()));
  // The menu copies the item's attributes, which is why the item can be released at once.
  g_menu_append_item(menu, item);
  g_object_unref(item);
}

// Each inner list becomes a section of its own, set apart from its neighbours in the menu. All
// entries carry the same target, so the row they act on is known from the parameter alone.
GtkWidget* rowMenu(std::initializer_list<std::initializer_list<MenuEntry>> sections, const std::string& target) {
  GMenu* menu = g_menu_new();
  for (const auto& entries : sections) {
    GMenu* section = g_menu_new();
    for (const MenuEntry& e : entries) menuItem(section, e.label, e.action, target);
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
  }
  GtkWidget* b = moreButton(G_MENU_MODEL(menu));
  g_object_unref(menu);
  return b;
}

void setRowText(GtkWidget* row, const std::string& title, const std::string& subtitle) {
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
}

// The callback moves into the signal handler and lives as long as the action. The window's action
// map keeps its own reference, and ours is dropped at the end.
void addWindowAction(GtkWindow* window, const char* name, std::function<void(const std::string&)> fn) {
  GSimpleAction* a = g_simple_action_new(name, G_VARIANT_TYPE_STRING);
  connect(a, "activate", [fn = std::move(fn)](GSimpleAction*, GVariant* param) {
    if (param) fn(g_variant_get_string(param, nullptr));
  });
  g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(a));
  g_object_unref(a);
}

// A maxChars of zero or less leaves the width unlimited; otherwise longer text ends in an
// ellipsis.
StatusView newStatusView(int maxChars) {
  StatusView v;
  v.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_valign(v.box, GTK_ALIGN_CENTER);
  v.spinner = gtk_spinner_new();
  gtk_widget_set_size_request(v.spinner, 14, 14);
  gtk_widget_set_visible(v.spinner, FALSE);
  // An empty box: its look comes entirely from the style classes, which set() changes with the
  // tone.
  v.dot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(v.dot, "status-dot");
  gtk_widget_set_valign(v.dot, GTK_ALIGN_CENTER);
  v.text = gtk_label_new("");
  gtk_widget_add_css_class(v.text, "caption");
  gtk_label_set_ellipsize(GTK_LABEL(v.text), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(v.text), 0);
  if (maxChars > 0) gtk_label_set_max_width_chars(GTK_LABEL(v.text), maxChars);
  gtk_box_append(GTK_BOX(v.box), v.spinner);
  gtk_box_append(GTK_BOX(v.box), v.dot);
  gtk_box_append(GTK_BOX(v.box), v.text);
  return v;
}

void StatusView::set(Tone tone, const std::string& caption) {
  // The previous tone is not stored, so each possible class is removed first; otherwise going from
  // Problem to Good would leave both on the dot.
  for (Tone t : kTones) {
    gtk_widget_remove_css_class(dot, toneName(t));
    gtk_widget_remove_css_class(text, toneName(t));
  }
  gtk_widget_add_css_class(dot, toneName(tone));
  gtk_widget_add_css_class(text, "status-text");
  // Only these two tones colour the words; for the others the dot or spinner carries the tone.
  if (tone == Tone::Problem || tone == Tone::Waiting) gtk_widget_add_css_class(text, toneName(tone));
  bool busy = tone == Tone::Busy;
  gtk_widget_set_visible(spinner, busy);
  // Spinner and dot take turns, and the spinner is stopped as well as hidden so that it does not
  // animate unseen.
  gtk_spinner_set_spinning(GTK_SPINNER(spinner), busy);
  gtk_widget_set_visible(dot, !busy);
  gtk_label_set_text(GTK_LABEL(text), caption.c_str());
  // The label may be cut short, so the tooltip holds the whole caption.
  gtk_widget_set_tooltip_text(text, caption.c_str());
}

Ref<GdkTexture> textureFromPNG(std::string_view png) {
  GBytes* bytes = g_bytes_new(png.data(), png.size());
  GdkTexture* t = gdk_texture_new_from_bytes(bytes, nullptr);
  g_bytes_unref(bytes);
  // Null when the bytes do not decode. The new texture's reference passes to the Ref, so nothing
  // is released here.
  return Ref<GdkTexture>::adopt(t);
}

AdwMessageDialog* alert(GtkWidget* parent, const std::string& heading, const std::string& body) {
  AdwMessageDialog* d = compat::newAlertDialog(parent, heading, body);
  adw_message_dialog_add_response(d, "ok", "OK");
  adw_message_dialog_set_default_response(d, "ok");
  // Closing the dialog by Escape counts as the one answer it has.
  adw_message_dialog_set_close_response(d, "ok");
  compat::presentAlert(d);
  return d;
}

AdwMessageDialog* confirm(GtkWidget* parent, const std::string& heading, const std::string& body,
                          const std::string& yes, bool destructive, std::function<void()> action) {
  AdwMessageDialog* d = compat::newAlertDialog(parent, heading, body);
  adw_message_dialog_add_response(d, "cancel", "Cancel");
  adw_message_dialog_add_response(d, "yes", yes.c_str());
  if (destructive) {
    adw_message_dialog_set_response_appearance(d, "yes", ADW_RESPONSE_DESTRUCTIVE);
    // Enter must not trigger something destructive by habit, so the default is then the cancel
    // button; otherwise it is the "yes" one.
    adw_message_dialog_set_default_response(d, "cancel");
  } else {
    adw_message_dialog_set_response_appearance(d, "yes", ADW_RESPONSE_SUGGESTED);
    adw_message_dialog_set_default_response(d, "yes");
  }
  // Closing without an answer counts as cancelling, so the action does not run.
  adw_message_dialog_set_close_response(d, "cancel");
  connect(d, "response", [action = std::move(action)](AdwMessageDialog*, const char* response) {
    // The comparison is with the response's id, not the button's text, so the caller may word
    // "yes" freely. An empty action is allowed and skipped.
    if (action && g_strcmp0(response, "yes") == 0) action();
  });
  compat::presentAlert(d);
  return d;
}

void openPath(GtkWidget* window, const std::string& path) { compat::launchFile(window, path); }

void showInFolder(GtkWidget* window, const std::string& path) { compat::showFileInFolder(window, path); }

void openURI(GtkWidget* window, const std::string& uri) { compat::launchUri(window, uri); }

}  // namespace qlm::ui
