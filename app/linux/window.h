// The main window: the welcome view while signed out, and once signed in a
// sidebar with the four pages (Folders, Computers, Recovered files,
// Account). It is the one subscriber of the State and passes each new
// snapshot on to its pages. Created on the first activation that needs it;
// lives until the application ends. Main thread only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/linux/account_ops.h"
#include "app/linux/compat.h"
#include "app/linux/page.h"
#include "app/linux/window_view.h"

namespace qlm::ui {

struct App;

class Window {
 public:
  // Builds the window, subscribes to the State, draws the current
  // snapshot and shows the first page (QLM_PAGE, else Folders).
  explicit Window(App& app);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the page with sidebar key `key`; an unknown key changes nothing.
  void show(const std::string& key);
  // Follows the State's latest snapshot.
  void update();
  // A short message over the window, shown as plain text.
  void toast(const std::string& text);
  // The same with a button; `action` runs when the button is clicked.
  void toast(const std::string& text, const std::string& button, std::function<void()> action);
  // The one-time notice, after the window was closed, that syncing goes
  // on. Sent once per data directory, ever; true when sent now.
  bool noticeBackground();

  GtkWindow* window() const { return GTK_WINDOW(win_); }
  // The shell's record: the core, the State and the preferences.
  App& app() const { return app_; }
  // The account operations the core offers (tests may replace them).
  AccountOps& ops() { return ops_; }
  GtkStack* top() const { return top_; }
  GtkStack* pages() const { return pages_; }
  GtkListBox* sidebar() const { return sidebar_; }
  GtkWidget* badge() const { return recBadge_; }
  compat::SplitView& split() { return *split_; }
  // The page of sidebar key `key`, or null.
  Page* page(std::string_view key) const;
  // The welcome page, shown while signed out.
  Page* welcomePage() const { return welcome_.get(); }

 private:
  GtkWidget* buildMain();
  GtkWidget* buildSidebar();
  std::unique_ptr<Page> newPage(const SidebarEntry& e);
  bool onCloseRequest();

  App& app_;
  AccountOps ops_;
  GtkWidget* win_;
  AdwToastOverlay* toasts_ = nullptr;
  GtkStack* top_ = nullptr;
  std::unique_ptr<Page> welcome_;
  std::unique_ptr<compat::SplitView> split_;
  GtkListBox* sidebar_ = nullptr;
  GtkStack* pages_ = nullptr;
  GtkWidget* recBadge_ = nullptr;
  // In sidebar order: folders, devices, recovered, account.
  std::array<std::unique_ptr<Page>, 4> pageList_;
  bool signedIn_ = false;
  bool viewChosen_ = false;
  int subscription_ = -1;
};

}  // namespace qlm::ui
