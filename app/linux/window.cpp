#include "app/linux/window.h"

#include <cstdlib>

#include "app/linux/account.h"
#include "app/linux/devices.h"
#include "app/linux/folders.h"
#include "app/linux/gobj.h"
#include "app/linux/recovered.h"
#include "app/linux/shell.h"
#include "app/linux/widgets.h"
#include "app/linux/welcome.h"
#include "app/linux/window_view.h"
#include "core/app/datadir.h"

namespace qlm::ui {

namespace {
// The sidebar collapses when the window is narrower than both minima
// together (about 560 pixels).
constexpr int kSidebarWidth = 200;
constexpr int kContentWidth = 360;
}  // namespace

Window::Window(App& app) : app_(app), ops_(accountOps(*app.core)) {
  win_ = adw_application_window_new(GTK_APPLICATION(app.adw));
  gtk_window_set_title(GTK_WINDOW(win_), "Quillmoor");
  gtk_window_set_icon_name(GTK_WINDOW(win_), kAppId);
  WindowSize size = windowSize(std::getenv("QLM_SIZE"));
  gtk_window_set_default_size(GTK_WINDOW(win_), size.width, size.height);
  gtk_widget_set_size_request(win_, 360, 400);
  connect(win_, "destroy", [this](GtkWidget*) { win_ = nullptr; });

  top_ = GTK_STACK(gtk_stack_new());
  gtk_stack_set_transition_type(top_, GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  welcome_ = std::make_unique<WelcomePage>(*this);
  gtk_stack_add_named(top_, welcome_->root(), "welcome");
  gtk_stack_add_named(top_, buildMain(), "main");

  toasts_ = ADW_TOAST_OVERLAY(adw_toast_overlay_new());
  adw_toast_overlay_set_child(toasts_, GTK_WIDGET(top_));
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(win_), GTK_WIDGET(toasts_));

  connect(win_, "close-request", [this](GtkWindow*) -> gboolean { return onCloseRequest(); });

  subscription_ = app_.st->subscribe([this] { update(); });
  update();
  show(startPage(std::getenv("QLM_PAGE")));
  // On a narrow window a signed-in user starts at the sidebar. (While the
  // layout is not collapsed, which side is "shown" makes no difference.)
  if (app_.st->snap().SignedIn) split_->setShowContent(false);
}

Window::~Window() {
  app_.st->unsubscribe(subscription_);
  if (win_) gtk_window_destroy(GTK_WINDOW(win_));
}

GtkWidget* Window::buildMain() {
  split_ = std::make_unique<compat::SplitView>(kSidebarWidth, kContentWidth);

  AdwHeaderBar* header = ADW_HEADER_BAR(adw_header_bar_new());
  adw_header_bar_set_title_widget(header, adw_window_title_new("Quillmoor", nullptr));
  GMenu* menu = g_menu_new();
  GMenu* first = g_menu_new();
  g_menu_append(first, "About Quillmoor", "app.about");
  GMenu* second = g_menu_new();
  g_menu_append(second, "Quit", "app.quit");
  // Every folder at once (the Folders page's actions; "" names them all).
  GMenu* folders = g_menu_new();
  menuItem(folders, "Pause all folders", "win.pause-folder", "");
  menuItem(folders, "Resume all folders", "win.resume-folder", "");
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(folders));
  g_object_unref(folders);
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(first));
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(second));
  GtkWidget* menuButton = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menuButton), "open-menu-symbolic");
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuButton), G_MENU_MODEL(menu));
  gtk_menu_button_set_primary(GTK_MENU_BUTTON(menuButton), TRUE);
  gtk_widget_set_tooltip_text(menuButton, "Main menu");
  gtk_accessible_update_property(GTK_ACCESSIBLE(menuButton), GTK_ACCESSIBLE_PROPERTY_LABEL, "Main menu", -1);
  adw_header_bar_pack_end(header, menuButton);
  g_object_unref(first);
  g_object_unref(second);
  g_object_unref(menu);

  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // The sidebar is as wide as its rows want (about 230 pixels), at least 200.
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), buildSidebar());
  GtkWidget* sidebarPage = compat::newToolbarView(scroller);
  compat::toolbarAddTop(sidebarPage, GTK_WIDGET(header));
  split_->setSidebar(sidebarPage, header);

  pages_ = GTK_STACK(gtk_stack_new());
  for (size_t i = 0; i < kSidebar.size(); ++i) {
    pageList_[i] = newPage(kSidebar[i]);
    split_->fitContentHeader(pageList_[i]->header());
    gtk_stack_add_named(pages_, pageList_[i]->root(), kSidebar[i].key);
  }
  split_->setContent(GTK_WIDGET(pages_));
  split_->setContentTitle(kSidebar[0].title);
  return split_->widget();
}

std::unique_ptr<Page> Window::newPage(const SidebarEntry& e) {
  std::string_view key = e.key;
  if (key == "folders") return std::make_unique<FoldersPage>(*this);
  if (key == "devices") return std::make_unique<DevicesPage>(*this);
  if (key == "recovered") return std::make_unique<RecoveredPage>(*this);
  return std::make_unique<AccountPage>(*this);
}

GtkWidget* Window::buildSidebar() {
  sidebar_ = GTK_LIST_BOX(gtk_list_box_new());
  gtk_widget_add_css_class(GTK_WIDGET(sidebar_), "navigation-sidebar");
  for (const SidebarEntry& e : kSidebar) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_append(GTK_BOX(box), gtk_image_new_from_icon_name(e.icon));
    GtkWidget* title = label(e.title);
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    gtk_widget_set_hexpand(title, TRUE);
    gtk_box_append(GTK_BOX(box), title);
    if (std::string_view(e.key) == "recovered") {
      recBadge_ = label("", {"sidebar-badge"});
      gtk_widget_set_valign(recBadge_, GTK_ALIGN_CENTER);
      gtk_widget_set_visible(recBadge_, FALSE);
      gtk_box_append(GTK_BOX(box), recBadge_);
    }
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
    gtk_list_box_append(sidebar_, row);
  }
  auto showRow = [this](GtkListBoxRow* row) {
    int i = row ? gtk_list_box_row_get_index(row) : -1;
    if (i >= 0 && i < static_cast<int>(kSidebar.size())) show(kSidebar[i].key);
  };
  connect(sidebar_, "row-activated", [showRow](GtkListBox*, GtkListBoxRow* row) { showRow(row); });
  connect(sidebar_, "row-selected", [showRow](GtkListBox*, GtkListBoxRow* row) { showRow(row); });
  return GTK_WIDGET(sidebar_);
}

void Window::show(const std::string& key) {
  int i = sidebarIndex(key);
  if (i < 0) return;
  const char* visible = gtk_stack_get_visible_child_name(pages_);
  if (!visible || key != visible) {
    gtk_stack_set_visible_child_name(pages_, kSidebar[i].key);
    split_->setContentTitle(kSidebar[i].title);
    pageList_[i]->shown();
  }
  GtkListBoxRow* row = gtk_list_box_get_row_at_index(sidebar_, i);
  if (gtk_list_box_get_selected_row(sidebar_) != row) gtk_list_box_select_row(sidebar_, row);
  split_->setShowContent(true);
}

Page* Window::page(std::string_view key) const {
  int i = sidebarIndex(key);
  return i < 0 ? nullptr : pageList_[i].get();
}

void Window::update() {
  if (!win_) return;  // closed while quitting
  const Snapshot& s = app_.st->snap();
  if (!viewChosen_ || s.SignedIn != signedIn_) {
    viewChosen_ = true;
    signedIn_ = s.SignedIn;
    gtk_stack_set_visible_child_name(top_, topView(s));
  }
  Badge badge = recoveredBadge(s);
  gtk_label_set_text(GTK_LABEL(recBadge_), badge.text.c_str());
  gtk_widget_set_visible(recBadge_, badge.visible);
  welcome_->update(s);
  for (auto& page : pageList_) page->update(s);
}

void Window::toast(const std::string& text) { adw_toast_overlay_add_toast(toasts_, compat::newPlainToast(text)); }

void Window::toast(const std::string& text, const std::string& button, std::function<void()> action) {
  AdwToast* t = compat::newPlainToast(text);
  adw_toast_set_button_label(t, button.c_str());
  connect(t, "button-clicked", [action = std::move(action)](AdwToast*) { action(); });
  adw_toast_overlay_add_toast(toasts_, t);
}

bool Window::onCloseRequest() {
  if (!app_.st->snap().SignedIn) {
    g_application_quit(G_APPLICATION(app_.adw));
    return false;  // let it close
  }
  gtk_widget_set_visible(win_, FALSE);
  noticeBackground();
  return true;  // syncing goes on; the application stays held
}

bool Window::noticeBackground() {
  if (app_.prefs.BackgroundNoticed) return false;
  app_.prefs.BackgroundNoticed = true;
  app_.prefs.save();
  GNotification* n = g_notification_new("Quillmoor is still syncing");
  g_notification_set_body(n,
                          "Open Quillmoor from your apps to see it again. To stop syncing, "
                          "choose Quit in its main menu.");
  g_application_send_notification(G_APPLICATION(app_.adw), "background", n);
  g_object_unref(n);
  return true;
}

}  // namespace qlm::ui
