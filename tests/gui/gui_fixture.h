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

#include "app/linux/shell.h"
#include "app/linux/window.h"
#include "core/base/fs.h"
#include "core/base/paths.h"
#include "tests/gui/main_loop.h"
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
  return findWidget(root, [&](GtkWidget* w) {
    return GTK_IS_LABEL(w) && text == gtk_label_get_text(GTK_LABEL(w));
  });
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

  // Opens the core; `signedIn` writes an account into the configuration.
  void open(bool signedIn = false) {
    ASSERT_TRUE(mkdirAll(dir_.path(), 0700).ok());
    if (signedIn) {
      ASSERT_TRUE(writeFileAtomic(dir_.sub("config.json"),
                                  R"({"name":"desk","account":{"id":"a1","provider":"email","display":"me@example.com"}})")
                      .ok());
    }
    auto core = OpenApp(dir_.path(), {});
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

}  // namespace qlm::ui::testing
