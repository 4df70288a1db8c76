// Shared pieces of the tests that build real widgets on a display: the
// shell's App record over a real core on a temporary data directory,
// widget lookups, and screenshots rendered by GTK itself.
#pragma once

#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/linux/async.h"
#include "app/linux/shell.h"
#include "app/linux/window.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "tests/gui/main_loop.h"
#include "tests/support/offline_options.h"
#include "tests/support/temp_dir.h"

namespace qlm::ui::testing {

// The first widget below `root` (itself included) for which `match` holds.
inline GtkWidget* findWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (!root) return nullptr;
  if (match(root)) return root;
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* w = findWidget(c, match)) return w;
  }
  return nullptr;
}

inline GtkWidget* findLabel(GtkWidget* root, const std::string& text) {
  return findWidget(root, [&](GtkWidget* w) { return GTK_IS_LABEL(w) && text == gtk_label_get_text(GTK_LABEL(w)); });
}

// The first button below `root` labelled `text` (its own label, or a
// label among its children).
inline GtkWidget* findButton(GtkWidget* root, const std::string& text) {
  return findWidget(root, [&](GtkWidget* w) {
    if (!GTK_IS_BUTTON(w)) return false;
    return g_strcmp0(gtk_button_get_label(GTK_BUTTON(w)), text.c_str()) == 0 || findLabel(w, text) != nullptr;
  });
}

// The rows of a preferences group, top to bottom.
inline std::vector<GtkWidget*> rowsOf(AdwPreferencesGroup* group) {
  std::vector<GtkWidget*> out;
  GtkWidget* list = findWidget(GTK_WIDGET(group), [](GtkWidget* w) { return GTK_IS_LIST_BOX(w); });
  if (!list) return out;
  for (int i = 0; GtkListBoxRow* r = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), i); ++i) {
    out.push_back(GTK_WIDGET(r));
  }
  return out;
}

// Activates window action "win.NAME" with a text parameter.
inline void activate(GtkWindow* win, const char* name, const std::string& param) {
  g_action_group_activate_action(G_ACTION_GROUP(win), name, g_variant_new_string(param.c_str()));
}

// The message dialogs open now, newest last.
inline std::vector<AdwMessageDialog*> openDialogs() {
  std::vector<AdwMessageDialog*> out;
  GListModel* tops = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
    auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
    if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) out.push_back(ADW_MESSAGE_DIALOG(w));
    g_object_unref(w);
  }
  return out;
}

// Waits for the open message dialog with `heading`; null when none comes.
inline AdwMessageDialog* waitDialog(const std::string& heading) {
  AdwMessageDialog* found = nullptr;
  runUntil([&] {
    for (AdwMessageDialog* d : openDialogs()) {
      if (heading == adw_message_dialog_get_heading(d)) found = d;
    }
    return found != nullptr;
  });
  return found;
}

// Gives `response` as the user's answer to `d`, and lets it go.
inline void answer(AdwMessageDialog* d, const char* response) {
  adw_message_dialog_response(d, response);
  gtk_window_destroy(GTK_WINDOW(d));
}

// Closes every message dialog still open.
inline void closeDialogs() {
  for (AdwMessageDialog* d : openDialogs()) gtk_window_destroy(GTK_WINDOW(d));
}

// Waits until `w` has been drawn once at its size.
inline void waitDrawn(GtkWidget* w) {
  ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(w) && gtk_widget_get_width(w) > 0; }));
  gtk_test_widget_wait_for_draw(w);
}

// Renders `w` with its own renderer into artifacts/<name> beside the test
// binary's build folder (QLM_ARTIFACTS), for people to look at.
inline void saveShot(GtkWidget* w, const std::string& name) {
  const char* dir = std::getenv("QLM_ARTIFACTS");
  if (!dir || !*dir) return;
  ASSERT_TRUE(mkdirAll(dir, 0755).ok());
  waitDrawn(w);
  int width = gtk_widget_get_width(w), height = gtk_widget_get_height(w);
  GdkPaintable* paintable = gtk_widget_paintable_new(w);
  GtkSnapshot* snap = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snap, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snap);
  ASSERT_NE(node, nullptr);
  graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
  GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(w));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
  std::string path = joinPath(dir, name);
  EXPECT_TRUE(gdk_texture_save_to_png(texture, path.c_str())) << path;
  g_object_unref(texture);
  gsk_render_node_unref(node);
  g_object_unref(paintable);
}

// The shell's App over a core opened (not started) on a fresh directory.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"QLM_SIZE", "QLM_PAGE", "QLM_COLOR"}) ::unsetenv(v);
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
  }

  // Opens the core; `signedIn` writes an account into the configuration
  // (with a mesh service address on loopback that nothing answers).
  void open(bool signedIn = false) {
    ASSERT_TRUE(mkdirAll(dir_.path(), 0700).ok());
    if (signedIn) {
      ASSERT_TRUE(
          writeFileAtomic(
              dir_.sub("config.json"),
              R"({"name":"desk","account":{"id":"a1","provider":"email","display":"me@example.com"},"service":"http://127.0.0.1:9"})")
              .ok());
    }
    auto core = openApp(dir_.path(), qlm::testing::offlineOptions());
    ASSERT_TRUE(core.ok()) << core.error().message();
    app_.adw = ADW_APPLICATION(g_object_ref(g_application_get_default()));
    app_.opts.dataDir = dir_.path();
    app_.core = std::move(core.value());
    app_.st = std::make_unique<State>(*app_.core);
    app_.prefs = loadPrefs(dir_.path());
  }

  qlm::Snapshot snapWith(bool signedIn, int64_t recovered = 0) {
    qlm::Snapshot s = app_.st->snap();
    s.SignedIn = signedIn;
    s.Recovered = recovered;
    return s;
  }

  qlm::testing::TempDir dir_;
  App app_;
};

// A signed-in window over a started core, with its pages, for driving the
// pages as a user would. Workers still running at the end are waited for.
class PagesTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    open(/*signedIn=*/true);
    ASSERT_TRUE(app_.core->start().ok());
    app_.win = std::make_unique<Window>(app_);
    gtk_window_present(app_.win->window());
  }
  void TearDown() override {
    closeDialogs();
    joinWorkers();
    app_.win.reset();
    app_.st->stop();
  }

  // Snapshots follow the core from now on (tests that draw fixed snapshots
  // leave it off, so that none replaces theirs).
  void followCore() { app_.st->start(); }

  template <class P>
  P& page(const char* key) {
    return *dynamic_cast<P*>(app_.win->page(key));
  }
  // Shows page `key` and waits until the window is drawn with it.
  void showPage(const char* key) {
    app_.win->show(key);
    ASSERT_TRUE(runUntil([&] { return !gtk_stack_get_transition_running(app_.win->pages()); }));
  }
  // Waits until the State has applied a snapshot for which `pred` holds.
  bool waitSnapshot(const std::function<bool(const qlm::Snapshot&)>& pred) {
    return runUntil([&] { return pred(app_.st->snap()); });
  }
};

}  // namespace qlm::ui::testing
