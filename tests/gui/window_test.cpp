// The main window, the About dialog and the start-error window, built in
// this process over a real core on a temporary data directory.
#include "app/linux/window.h"

#include <gtest/gtest.h>

#include "app/linux/about.h"
#include "app/linux/window_view.h"
#include "core/app/datadir.h"
#include "tests/gui/gui_fixture.h"

namespace qlm::ui {
namespace {

using testing::findLabel;
using testing::findWidget;
using testing::runUntil;
using testing::saveShot;
using testing::waitDrawn;

// Builds windows over the fixture's app_ and reads their state back as plain values. app_.win owns
// the window, so a second newWindow() ends the first one and leaves references to it dangling. The
// new window is built before the old one is released, unless app_.win was reset first.
class WindowTest : public testing::ShellTest {
 protected:
  Window& newWindow() {
    app_.win = std::make_unique<Window>(app_);
    return *app_.win;
  }
  // GTK gives null when no named child is visible; it becomes "" because a std::string must not be
  // made from a null pointer.
  std::string visible(GtkStack* s) {
    const char* n = gtk_stack_get_visible_child_name(s);
    return n ? n : "";
  }
  // -1 stands for no selection, so it can't be mistaken for the first row, which is 0.
  int selectedRow(Window& w) {
    GtkListBoxRow* r = gtk_list_box_get_selected_row(w.sidebar());
    return r ? gtk_list_box_row_get_index(r) : -1;
  }
};

TEST_F(WindowTest, SignedOutShowsWelcomeAndSigningInShowsTheSidebar) {
  open();
  Window& w = newWindow();
  gtk_window_present(w.window());
  EXPECT_EQ(visible(w.top()), "welcome");
  EXPECT_NE(findLabel(GTK_WIDGET(w.top()), "Sign in to your Halvex account"), nullptr);
  int width = 0, height = 0;
  gtk_window_get_default_size(w.window(), &width, &height);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 720);
  saveShot(GTK_WIDGET(w.window()), "window-welcome.png");

  // The window follows a snapshot before apply() returns, so the views, the selected row and the
  // badge are checked at once. Only the stack's transition needs the main loop to run.
  app_.st->apply(snapWith(true, 1234));
  EXPECT_EQ(visible(w.top()), "main");
  EXPECT_EQ(visible(w.pages()), "folders");
  EXPECT_EQ(selectedRow(w), 0);
  EXPECT_TRUE(gtk_widget_get_visible(w.badge()));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(w.badge())), "1234");
  // Without this wait the picture could show the welcome and main views halfway through the
  // change.
  ASSERT_TRUE(runUntil([&] { return !gtk_stack_get_transition_running(w.top()); }));
  saveShot(GTK_WIDGET(w.window()), "window-main.png");

  app_.st->apply(snapWith(true, 0));
  EXPECT_FALSE(gtk_widget_get_visible(w.badge()));
  app_.st->apply(snapWith(false));  // signed out elsewhere, or removed
  EXPECT_EQ(visible(w.top()), "welcome");
}

TEST_F(WindowTest, FirstPageAndSizeComeFromTheEnvironment) {
  struct Case {
    const char* page;
    const char* size;
    const char* wantPage;
    int wantRow, width, height;
  } cases[] = {
      {"recovered", "1200x800", "recovered", 2, 1200, 800},
      {"no-such-page", "1200", "folders", 0, 900, 720},
  };
  open();
  // Both variables are set before newWindow(), because the finished window is expected to reflect
  // them already. In the second case the unknown page falls back to "folders" at row 0, and "1200"
  // has no "x", so the size stays 900 by 720.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    ::setenv("QLM_PAGE", c.page, 1);
    ::setenv("QLM_SIZE", c.size, 1);
    Window& w = newWindow();
    EXPECT_EQ(visible(w.pages()), c.wantPage);
    EXPECT_EQ(selectedRow(w), c.wantRow);
    // The title is looked up by the expected row, which ties the selected row, the visible page
    // and the heading to the same sidebar entry.
    EXPECT_EQ(w.split().contentTitle(), kSidebar[c.wantRow].title);
    int width = 0, height = 0;
    gtk_window_get_default_size(w.window(), &width, &height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    // The window goes at the end of each pass, so none exists when the snapshot after the loop is
    // applied. A callback left registered by a window would then run on freed memory.
    app_.win.reset();
  }
  app_.st->apply(snapWith(true));  // a window that is gone is no longer called
}

TEST_F(WindowTest, NarrowWindowCollapsesAndTheSidebarNavigates) {
  open(/*signedIn=*/true);
  ::setenv("QLM_SIZE", "400x600", 1);
  Window& w = newWindow();
  gtk_window_present(w.window());
  waitDrawn(GTK_WIDGET(w.window()));
  // Folding depends on the width the window is really given, so it shows only after layout; that
  // is why the window is presented and drawn first and the state is polled.
  ASSERT_TRUE(runUntil([&] { return w.split().collapsed(); }));
  EXPECT_EQ(visible(w.top()), "main");
  EXPECT_FALSE(w.split().showContent());  // a narrow start shows the sidebar
  // Let the folding animation end: the sidebar then fills the width.
  ASSERT_TRUE(runUntil(
      [&] { return gtk_widget_get_width(GTK_WIDGET(w.sidebar())) >= gtk_widget_get_width(w.split().widget()); }));
  saveShot(GTK_WIDGET(w.window()), "window-narrow-sidebar.png");

  GtkListBoxRow* row = gtk_list_box_get_row_at_index(w.sidebar(), 1);
  // Emits what a click on the row would. The handler has to switch the page, set the title and, in
  // a folded window, bring the content forward.
  g_signal_emit_by_name(w.sidebar(), "row-activated", row);
  EXPECT_EQ(visible(w.pages()), "devices");
  EXPECT_EQ(w.split().contentTitle(), "Computers");
  EXPECT_TRUE(w.split().showContent());
  ASSERT_TRUE(runUntil([&] { return !adw_leaflet_get_child_transition_running(ADW_LEAFLET(w.split().widget())); }));
  saveShot(GTK_WIDGET(w.window()), "window-narrow-page.png");

  // The back button of the page's header bar returns to the sidebar.
  GtkWidget* page = gtk_stack_get_visible_child(w.pages());
  // The button is found by its tooltip. g_strcmp0() accepts null, so buttons without a tooltip
  // simply don't match.
  GtkWidget* back = findWidget(page, [](GtkWidget* b) {
    if (!GTK_IS_BUTTON(b) || !gtk_widget_get_visible(b)) return false;
    return g_strcmp0(gtk_widget_get_tooltip_text(b), "Back") == 0;
  });
  ASSERT_NE(back, nullptr);
  g_signal_emit_by_name(back, "clicked");
  EXPECT_FALSE(w.split().showContent());
}

TEST_F(WindowTest, WideWindowShowsSidebarAndPageSideBySide) {
  open(/*signedIn=*/true);
  Window& w = newWindow();
  gtk_window_present(w.window());
  waitDrawn(GTK_WIDGET(w.window()));
  EXPECT_FALSE(w.split().collapsed());
  // The visible flag belongs to the button alone and stays set when a parent is hidden. Asking for
  // mapped as well limits the search to buttons that are really on screen.
  GtkWidget* back = findWidget(gtk_stack_get_visible_child(w.pages()), [](GtkWidget* b) {
    return GTK_IS_BUTTON(b) && gtk_widget_get_visible(b) && gtk_widget_get_mapped(b) &&
           g_strcmp0(gtk_button_get_icon_name(GTK_BUTTON(b)), "go-previous-symbolic") == 0;
  });
  EXPECT_EQ(back, nullptr);  // nothing to go back to
}

TEST_F(WindowTest, ClosingWhileSignedInHidesTheWindowAndNoticesOnce) {
  open(/*signedIn=*/true);
  Window& w = newWindow();
  GtkWidget* win = GTK_WIDGET(w.window());
  gtk_window_present(w.window());
  // gtk_window_close() does nothing on a window that is not realized, so it has to be presented
  // first. The close request is handled inside the call, and the result can be checked right away.
  gtk_window_close(w.window());
  EXPECT_FALSE(gtk_widget_get_visible(win));
  EXPECT_EQ(w.window(), GTK_WINDOW(win));  // hidden, not destroyed
  EXPECT_TRUE(app_.prefs.BackgroundNoticed);
  // Reads the preferences back from the data directory, which shows that the flag was saved and
  // not just set in memory.
  EXPECT_TRUE(loadPrefs(dir_.path()).BackgroundNoticed);
  EXPECT_FALSE(w.noticeBackground());  // once per data directory, ever

  gtk_window_present(w.window());  // the next activation brings it back
  EXPECT_TRUE(gtk_widget_get_visible(win));
}

TEST_F(WindowTest, ClosingWhileSignedOutClosesTheWindow) {
  open();
  Window& w = newWindow();
  gtk_window_present(w.window());
  gtk_window_close(w.window());
  // Only the GTK window is gone. The Window object still belongs to app_.win, so `w` may be asked
  // and answers null.
  EXPECT_EQ(w.window(), nullptr);  // destroyed: the application quits
  // No notice was used up, so the first close while signed in can still give it.
  EXPECT_FALSE(app_.prefs.BackgroundNoticed);
}

TEST_F(WindowTest, AboutShowsVersionLinksAndMakerInBothSchemes) {
  open();
  // The dialog is made transient for app_.win's window, so a main window has to exist before
  // showAbout() is called.
  newWindow();
  GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
  EXPECT_TRUE(gtk_icon_theme_has_icon(theme, kAppId));
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // Forcing the scheme before the dialog is built makes the result independent of the desktop's
    // own setting.
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(),
                                       dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
    AdwWindow* about = showAbout(app_);
    GtkWidget* root = GTK_WIDGET(about);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(about)), "About Quillmoor");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), app_.win->window());
    EXPECT_NE(findLabel(root, "Quillmoor"), nullptr);
    EXPECT_NE(findLabel(root, "Version 1.0.7"), nullptr);
    EXPECT_NE(findLabel(root, "Keeps the folders you choose the same on every computer."), nullptr);
    GtkWidget* box = findWidget(root, [](GtkWidget* x) { return gtk_widget_has_css_class(x, "about"); });
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(gtk_widget_has_css_class(box, "dark"), dark);
    GtkWidget* links = findWidget(root, [](GtkWidget* x) { return gtk_widget_has_css_class(x, "links"); });
    ASSERT_NE(links, nullptr);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(links)), "Help · Support · Privacy");
    // has_focus needs the window itself to be active, which a test display may not grant. is_focus
    // only asks whether the links are the focus widget within their window, so either one is
    // enough.
    EXPECT_TRUE(gtk_widget_has_focus(links) || gtk_widget_is_focus(links));
    GtkWidget* company = findWidget(root, [](GtkWidget* x) { return gtk_widget_has_css_class(x, "company"); });
    ASSERT_NE(company, nullptr);
    std::string text = gtk_label_get_text(GTK_LABEL(company));
    // rfind() with position 0 can match only at the start, so this is a prefix test. The ending
    // checked next is a space and six letters, 7 bytes; whatever stands between the two is left
    // open.
    EXPECT_EQ(text.rfind("© ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 7), " Halvex") << text;
    GtkWidget* logo = gtk_widget_get_prev_sibling(company);
    ASSERT_TRUE(logo && GTK_IS_IMAGE(logo));
    // Paintable storage means the image holds a picture; an image that is empty or set by icon
    // name reports another type.
    EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(logo)), GTK_IMAGE_PAINTABLE);
    saveShot(root, dark ? "about-dark.png" : "about-light.png");
    gtk_window_destroy(GTK_WINDOW(about));
  }
}

TEST_F(WindowTest, StartErrorWindowShowsTheError) {
  // This test doesn't call open(), so it fills in the application itself.
  // g_application_get_default() returns a borrowed pointer, and the added reference gives app_ one
  // of its own.
  app_.adw = ADW_APPLICATION(g_object_ref(g_application_get_default()));
  app_.openErr = Error("open /data/device.key: permission denied");
  GtkWidget* win = showStartError(app_);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(win)), "Quillmoor");
  EXPECT_NE(findLabel(win, "Quillmoor Could Not Start"), nullptr);
  EXPECT_NE(findLabel(win, "open /data/device.key: permission denied"), nullptr);
  saveShot(win, "start-error.png");
  // Registered before the close, so that GLib sets `win` to null once the window is destroyed; a
  // window that was merely hidden would leave it unchanged.
  g_object_add_weak_pointer(G_OBJECT(win), reinterpret_cast<gpointer*>(&win));
  gtk_window_close(GTK_WINDOW(win));
  EXPECT_EQ(win, nullptr);  // closing it ends the program
}

}  // namespace
}  // namespace qlm::ui
