// The small widget functions every page shares: labels, rows, buttons,
// menus, the one-line status (StatusView), dialogs and launchers.
// Main thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/linux/gobj.h"
#include "app/linux/tone.h"

namespace qlm::ui {

using Classes = std::initializer_list<const char*>;

// A label with the text and style classes.
GtkWidget* label(const std::string& text, Classes classes = {});
// The same, wrapping at word boundaries and inside words too long for a line.
GtkWidget* wrapLabel(const std::string& text, Classes classes = {});
// An action row with title and subtitle, shown as plain text.
GtkWidget* actionRow(const std::string& title, const std::string& subtitle);
// A flat button showing an icon, with a tooltip; vertically centred.
GtkWidget* iconButton(const char* icon, const std::string& tooltip);
// A button with a text label and style classes; vertically centred.
GtkWidget* textButton(const std::string& text, Classes classes = {});
// A flat "More" menu button opening `menu`; vertically centred.
GtkWidget* moreButton(GMenuModel* menu);
// Appends an item that activates `action` with `target` as its parameter.
void menuItem(GMenu* menu, const std::string& label, const char* action, const std::string& target);
// One item of a row's menu: its label and the window action it activates.
struct MenuEntry {
  const char* label;
  const char* action;
};
// A "More" button for a row: one menu section per list of entries, every
// item with `target` (the row's key) as its parameter.
GtkWidget* rowMenu(std::initializer_list<std::initializer_list<MenuEntry>> sections, const std::string& target);
// Sets an action row's title and subtitle (shown as plain text).
void setRowText(GtkWidget* row, const std::string& title, const std::string& subtitle);

// Adds the window action `name` ("win.NAME"), which takes a text as its
// parameter and passes it to `fn`.
void addWindowAction(GtkWindow* window, const char* name, std::function<void(const std::string&)> fn);

// A one-line status: a coloured dot, or a spinner while busy, then a caption.
struct StatusView {
  GtkWidget* box = nullptr;
  GtkWidget* dot = nullptr;
  GtkWidget* spinner = nullptr;
  GtkWidget* text = nullptr;

  // Shows the tone and the text (also as the tooltip, for an ellipsized
  // caption).
  void set(Tone tone, const std::string& caption);
};
// `maxChars` limits the caption's width in characters (0: no limit).
StatusView newStatusView(int maxChars);

// A texture from PNG bytes, or an empty Ref when they do not decode.
Ref<GdkTexture> textureFromPNG(std::string_view png);

// An alert with one "OK" response, over `parent`'s window. Returns the
// dialog, already presented.
AdwMessageDialog* alert(GtkWidget* parent, const std::string& heading, const std::string& body);
// Asks "Cancel" or `yes`; runs `action` only on `yes`. A destructive
// question defaults to "Cancel". Escape always cancels. Returns the dialog,
// already presented.
AdwMessageDialog* confirm(GtkWidget* parent, const std::string& heading, const std::string& body,
                          const std::string& yes, bool destructive, std::function<void()> action);

// Opens a file or folder with the desktop's default application.
void openPath(GtkWidget* window, const std::string& path);
// Opens the folder holding `path` with the item selected.
void showInFolder(GtkWidget* window, const std::string& path);
// Opens the address in the default browser.
void openURI(GtkWidget* window, const std::string& uri);

}  // namespace qlm::ui
