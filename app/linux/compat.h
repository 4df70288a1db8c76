// The program is written for GTK 4.8 and libadwaita 1.2. The few widgets
// and calls that arrived in later versions are replaced here, one for one,
// so that the rest of the interface is written once against these names:
//
//   toolbar view (adw 1.4)          a vertical box: top bars, then content
//   header bar without title (1.4)  an empty title widget
//   navigation split view (1.4)     SplitView, on AdwLeaflet, which folds
//                                   by itself when the width runs short
//   alert dialog (1.5)              AdwMessageDialog
//   dialog (1.5)                    a modal, transient AdwWindow
//   toast without markup (1.4)      a toast whose title is escaped
//   CSS from a string (gtk 4.12)    gtk_css_provider_load_from_data
//   file and URI launchers (4.10)   GIO's default handlers, D-Bus ShowItems
//   banner (adw 1.3)                Banner: a revealer with a text line
//   file dialog (gtk 4.10)          chooseFolder, on GtkFileChooserNative
//
// Main thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace qlm::ui::compat {

// A toolbar view around `content`. Top bars are added with toolbarAddTop.
GtkWidget* newToolbarView(GtkWidget* content);
// Adds a top bar (a header bar, a banner) below the ones already there.
void toolbarAddTop(GtkWidget* view, GtkWidget* bar);

// Hides the title of a header bar.
void headerHideTitle(AdwHeaderBar* bar);

// A sidebar-and-content layout that shows both side by side while the
// window is wide enough and one of them at a time otherwise ("collapsed").
// The sidebar is at least `sidebarWidth` wide; the content at least
// `contentWidth`, so the layout collapses below the sum of the two.
class SplitView {
 public:
  SplitView(int sidebarWidth, int contentWidth);
  GtkWidget* widget() const { return GTK_WIDGET(leaflet_); }

  // The sidebar page and its header bar, which shows the window buttons at
  // its end only while collapsed.
  void setSidebar(GtkWidget* page, AdwHeaderBar* header);
  // The content page.
  void setContent(GtkWidget* page);
  // Fits a header bar of a content page: a back button to the sidebar and
  // the window buttons at its start while collapsed, and the content title.
  void fitContentHeader(AdwHeaderBar* header);
  // The content title, shown by every fitted content header.
  void setContentTitle(const std::string& title);
  const std::string& contentTitle() const { return title_; }

  bool collapsed() const;
  // Which side shows while collapsed.
  void setShowContent(bool content);
  bool showContent() const;

 private:
  AdwLeaflet* leaflet_;
  GtkWidget* sidebar_ = nullptr;
  GtkWidget* content_ = nullptr;
  int sidebarWidth_;
  int contentWidth_;
  std::string title_;
  std::vector<AdwWindowTitle*> titles_;
};

// An alert dialog over `parent`'s window, with heading and body and no
// responses yet. Present it with presentAlert.
AdwMessageDialog* newAlertDialog(GtkWidget* parent, const std::string& heading, const std::string& body);
void presentAlert(AdwMessageDialog* dialog);

// A dialog window titled `title`, `width` wide, modal over `parent`'s window
// when there is one. Its content is set with adw_window_set_content.
AdwWindow* newDialog(GtkWidget* parent, const std::string& title, int width);

// A toast showing `text` as it is (no markup).
AdwToast* newPlainToast(const std::string& text);

// A line of text across the top of a page that slides in and out.
class Banner {
 public:
  explicit Banner(const std::string& text);
  GtkWidget* widget() const { return revealer_; }
  void setRevealed(bool revealed);
  bool revealed() const;

 private:
  GtkWidget* revealer_;
};

// Asks the user for a folder, titled `title`, with the accept button
// `accept`, modal to `parent`'s window. `done` gets the chosen folder, or
// null when the user cancelled or the chooser failed. For automated tests
// of the flows built on it, the environment variable QLM_CHOOSE_FOLDER,
// when set, stands for the user's choice and no chooser is shown.
// Returns the chooser while it is open (null when none was shown).
GtkNativeDialog* chooseFolder(GtkWidget* parent, const std::string& title, const std::string& accept,
                              std::function<void(GFile*)> done);

// Loads a style sheet from text.
void loadCss(GtkCssProvider* provider, const char* css);

// Opens `uri` in the default browser; errors are dropped.
void launchUri(GtkWidget* parent, const std::string& uri);
// Opens a file or folder with its default application; errors are dropped.
void launchFile(GtkWidget* parent, const std::string& path);
// Opens the folder holding `path` with the item selected, through the file
// manager's D-Bus interface; without one, opens the folder.
void showFileInFolder(GtkWidget* parent, const std::string& path);

}  // namespace qlm::ui::compat
