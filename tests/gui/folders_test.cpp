// The Folders page in a real window over a started core: adding a folder
// (the folder chooser stood in for by QLM_CHOOSE_FOLDER), refusals, stopping,
// and the join dialog's checks of the location.
#include "app/linux/folders.h"

#include <gtest/gtest.h>

#include "app/linux/folders_view.h"
#include "app/linux/format.h"
#include "core/sync/folder_checks.h"
#include "tests/gui/gui_fixture.h"

namespace qlm::ui {
namespace {

using testing::activate;
using testing::answer;
using testing::findButton;
using testing::openDialogs;
using testing::runUntil;
using testing::saveShot;
using testing::waitDialog;

class FoldersPageTest : public testing::PagesTest {
 protected:
  void TearDown() override {
    ::unsetenv("QLM_CHOOSE_FOLDER");
    PagesTest::TearDown();
  }
  FoldersPage& folders() { return page<FoldersPage>("folders"); }
  std::string visible() { return gtk_stack_get_visible_child_name(folders().stack()); }
  // A folder of the user's, outside the data directory.
  std::string userFolder(const std::string& name, bool withFile) {
    std::string path = user_.sub(name);
    EXPECT_TRUE(mkdirAll(path, 0755).ok());
    if (withFile) {
      EXPECT_TRUE(writeFileAtomic(joinPath(path, "a.jpg"), "jpeg").ok());
    }
    return path;
  }
  bool enabled(AdwMessageDialog* d) { return adw_message_dialog_get_response_enabled(d, "sync"); }

  qlm::testing::TempDir user_;
};

TEST_F(FoldersPageTest, AddedFolderIsListedWithItsStatus) {
  followCore();
  showPage("folders");
  EXPECT_EQ(visible(), "empty");
  saveShot(GTK_WIDGET(app_.win->window()), "folders-empty.png");

  // The folder holds an item already, so the core's note is confirmed first.
  std::string path = userFolder("Tom & Jerry", true);
  ::setenv("QLM_CHOOSE_FOLDER", path.c_str(), 1);
  folders().addFolder();
  AdwMessageDialog* d = waitDialog("Sync “Tom & Jerry”?");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_body(d), kTextOneItem);
  answer(d, "yes");

  // Listed once the first scan has counted the file.
  ASSERT_TRUE(waitSnapshot([](const Snapshot& s) { return s.Folders.size() == 1 && s.Folders[0].Files == 1; }));
  const FolderView f = app_.st->snap().Folders[0];
  EXPECT_EQ(f.Dir, path);
  GtkWidget* row = folders().rowOf(f.ID);
  ASSERT_NE(row, nullptr);
  // Names are shown as they are, never as markup.
  EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)), "Tom & Jerry");
  EXPECT_EQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(row)), path + "\n1 file · 4 bytes");
  const StatusView* status = folders().statusOf(f.ID);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(status->text)), f.StatusText);
  EXPECT_TRUE(gtk_widget_has_css_class(status->dot, toneName(folderTone(f))));
  EXPECT_EQ(visible(), "list");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(folders().mine())));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(folders().others())));
  saveShot(GTK_WIDGET(app_.win->window()), "folders-list.png");
}

TEST_F(FoldersPageTest, WhatCannotBeSyncedIsRefusedWithTheReason) {
  followCore();
  struct {
    std::string chosen;
    const char* heading;
    std::string body;
  } cases[] = {
      {dir_.path(), "This folder can’t be synced", kTextDataDir},
      {"sftp://example.invalid/share", "This folder can’t be synced", "Choose a folder on this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    ::setenv("QLM_CHOOSE_FOLDER", c.chosen.c_str(), 1);
    folders().addFolder();
    AdwMessageDialog* d = waitDialog(c.heading);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(adw_message_dialog_get_body(d), c.body);
    answer(d, "ok");
  }
  // A note that is not confirmed adds nothing, and the next add can start.
  ::setenv("QLM_CHOOSE_FOLDER", userFolder("Full", true).c_str(), 1);
  folders().addFolder();
  AdwMessageDialog* d = waitDialog("Sync “Full”?");
  ASSERT_NE(d, nullptr);
  answer(d, "cancel");
  folders().addFolder();
  ASSERT_NE(waitDialog("Sync “Full”?"), nullptr);
  EXPECT_TRUE(app_.core->snapshot().Folders.empty());
}

TEST_F(FoldersPageTest, StopSyncingKeepsTheFiles) {
  followCore();
  std::string path = userFolder("Photos", true);
  ASSERT_TRUE(app_.core->addFolder(path).ok());
  ASSERT_TRUE(waitSnapshot([](const Snapshot& s) { return s.Folders.size() == 1; }));
  std::string id = app_.st->snap().Folders[0].ID;
  ASSERT_NE(folders().rowOf(id), nullptr);

  // Folders that are gone do nothing.
  activate(app_.win->window(), "open-folder", "no-such-folder");
  activate(app_.win->window(), "stop-folder", "no-such-folder");
  testing::drain();
  EXPECT_TRUE(openDialogs().empty());

  activate(app_.win->window(), "stop-folder", id);
  AdwMessageDialog* d = waitDialog("Stop syncing “Photos”?");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(adw_message_dialog_get_response_appearance(d, "yes"), ADW_RESPONSE_DESTRUCTIVE);
  EXPECT_STREQ(adw_message_dialog_get_response_label(d, "yes"), "Stop syncing");
  answer(d, "yes");
  ASSERT_TRUE(waitSnapshot([](const Snapshot& s) { return s.Folders.empty(); }));
  EXPECT_EQ(folders().rowOf(id), nullptr);
  EXPECT_EQ(visible(), "empty");
  EXPECT_TRUE(g_file_test(joinPath(path, "a.jpg").c_str(), G_FILE_TEST_EXISTS));
}

// The items of a row's "More" menu: label, action and target, every section.
struct MenuItem {
  std::string label, action, target;
};
std::vector<MenuItem> rowMenuItems(GtkWidget* row) {
  GtkWidget* more = testing::findWidget(row, [](GtkWidget* w) { return GTK_IS_MENU_BUTTON(w); });
  std::vector<MenuItem> out;
  if (!more) return out;
  GMenuModel* menu = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(more));
  for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
    GMenuModel* section = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION);
    if (!section) continue;
    for (int j = 0; j < g_menu_model_get_n_items(section); ++j) {
      MenuItem item;
      char* text = nullptr;
      if (g_menu_model_get_item_attribute(section, j, G_MENU_ATTRIBUTE_LABEL, "s", &text)) item.label = text;
      g_free(text);
      text = nullptr;
      if (g_menu_model_get_item_attribute(section, j, G_MENU_ATTRIBUTE_ACTION, "s", &text)) item.action = text;
      g_free(text);
      text = nullptr;
      if (g_menu_model_get_item_attribute(section, j, G_MENU_ATTRIBUTE_TARGET, "s", &text)) item.target = text;
      g_free(text);
      out.push_back(item);
    }
    g_object_unref(section);
  }
  return out;
}

// Activates the row menu's item `label` as a click on it would.
bool clickMenuItem(GtkWidget* row, const std::string& label) {
  for (const MenuItem& m : rowMenuItems(row)) {
    if (m.label != label) continue;
    return gtk_widget_activate_action_variant(row, m.action.c_str(), g_variant_new_string(m.target.c_str()));
  }
  return false;
}

// The row menu pauses and resumes the folder; the pause is kept in the
// configuration and shown as the status. A pull's figures show as a
// progress bar with the files and bytes left and the time remaining, and
// the bar is gone once nothing is left.
TEST_F(FoldersPageTest, PauseFromTheRowMenuAndTheProgressBar) {
  followCore();
  showPage("folders");
  std::string path = userFolder("Photos", true);
  ASSERT_TRUE(app_.core->addFolder(path).ok());
  ASSERT_TRUE(waitSnapshot([](const Snapshot& s) { return s.Folders.size() == 1; }));
  const std::string id = app_.st->snap().Folders[0].ID;
  GtkWidget* row = folders().rowOf(id);
  ASSERT_NE(row, nullptr);
  auto labels = [&] {
    std::vector<std::string> out;
    for (const MenuItem& m : rowMenuItems(row)) out.push_back(m.label);
    return out;
  };
  EXPECT_EQ(labels(), (std::vector<std::string>{"Open folder", "Pause syncing", "Stop syncing on this computer"}));

  ASSERT_TRUE(clickMenuItem(row, "Pause syncing"));
  ASSERT_TRUE(waitSnapshot([](const Snapshot& s) { return s.Folders.size() == 1 && s.Folders[0].Paused; }));
  ASSERT_TRUE(
      runUntil([&] { return gtk_label_get_text(GTK_LABEL(folders().statusOf(id)->text)) == std::string("Paused"); }));
  EXPECT_EQ(labels()[1], "Resume syncing");
  EXPECT_NE(readFile(joinPath(dir_.path(), "config.json")).value().find("\"paused\": true"), std::string::npos);
  saveShot(GTK_WIDGET(app_.win->window()), "folders-paused.png");

  ASSERT_TRUE(clickMenuItem(row, "Resume syncing"));
  ASSERT_TRUE(waitSnapshot([](const Snapshot& s) { return s.Folders.size() == 1 && !s.Folders[0].Paused; }));
  ASSERT_TRUE(runUntil([&] { return labels()[1] == "Pause syncing"; }));
  EXPECT_EQ(readFile(joinPath(dir_.path(), "config.json")).value().find("\"paused\""), std::string::npos);

  // A pull under way, as the snapshot gives it, then done.
  GtkWidget* bar = folders().progressOf(id);
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(bar));
  Snapshot s = app_.st->snap();
  s.Folders[0].StatusText = "Syncing with desk (2 of 3)";
  s.Folders[0].FilesToPull = 3;
  s.Folders[0].BytesToPull = 300'000'000;
  s.Folders[0].FilesLeft = 2;
  s.Folders[0].BytesLeft = 150'000'000;
  s.Folders[0].SecondsLeft = 30;
  app_.st->apply(s);
  EXPECT_TRUE(gtk_widget_get_visible(bar));
  EXPECT_STREQ(gtk_progress_bar_get_text(GTK_PROGRESS_BAR(bar)), "2 files, 150 MB left, less than a minute remaining");
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)), 0.5);
  saveShot(GTK_WIDGET(app_.win->window()), "folders-progress.png");
  s.Folders[0].StatusText = "Up to date";
  s.Folders[0].FilesLeft = s.Folders[0].BytesLeft = 0;
  s.Folders[0].SecondsLeft = -1;
  app_.st->apply(s);
  EXPECT_FALSE(gtk_widget_get_visible(bar));
}

TEST_F(FoldersPageTest, JoinDialogChecksTheLocationAndReportsTheCoresAnswer) {
  Snapshot s = app_.st->snap();
  AvailableFolder a;
  a.ID = "0123456789abcdef";
  a.Label = "../Music";  // from another computer: never a way out of the chosen folder
  a.From = "desk";
  a.Reachable = false;
  a.SuggestedPath = user_.sub("Music");
  s.Available = {a};
  app_.st->apply(s);
  GtkWidget* row = folders().rowOf(a.ID);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(row)), "On desk · offline now");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(folders().mine())));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(folders().others())));
  saveShot(GTK_WIDGET(app_.win->window()), "folders-offered.png");

  AdwMessageDialog* d = folders().join(a.ID);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_heading(d), "Sync “../Music” here?");
  GtkWidget* entry = testing::findWidget(GTK_WIDGET(d), [](GtkWidget* w) { return ADW_IS_ENTRY_ROW(w); });
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(entry)), tildePath(a.SuggestedPath));
  GtkWidget* error = testing::findWidget(
      GTK_WIDGET(d), [](GtkWidget* w) { return GTK_IS_LABEL(w) && gtk_widget_has_css_class(w, "error"); });
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(runUntil([&] { return enabled(d); }));
  saveShot(GTK_WIDGET(d), "folders-join.png");

  auto shows = [&](const std::string& problem) {
    return gtk_widget_get_visible(error) && problem == gtk_label_get_text(GTK_LABEL(error));
  };
  gtk_editable_set_text(GTK_EDITABLE(entry), "   ");
  ASSERT_TRUE(runUntil([&] { return shows(kTextNoFolder); }));
  EXPECT_FALSE(enabled(d));

  gtk_editable_set_text(GTK_EDITABLE(entry), dir_.path().c_str());
  ASSERT_TRUE(runUntil([&] { return shows(kTextDataDir); }));
  EXPECT_FALSE(enabled(d));

  // "Choose folder" puts a new subfolder named after the label in the
  // chosen folder; that passes the check again.
  std::string backup = userFolder("Backup", false);
  ::setenv("QLM_CHOOSE_FOLDER", backup.c_str(), 1);
  g_signal_emit_by_name(testing::findWidget(GTK_WIDGET(d),
                                            [](GtkWidget* w) {
                                              return GTK_IS_BUTTON(w) &&
                                                     g_strcmp0(gtk_widget_get_tooltip_text(w), "Choose folder") == 0;
                                            }),
                        "clicked");
  ASSERT_TRUE(runUntil([&] { return joinPath(backup, "_Music") == gtk_editable_get_text(GTK_EDITABLE(entry)); }));
  ASSERT_TRUE(runUntil([&] { return enabled(d) && !gtk_widget_get_visible(error); }));

  // The core does not know the folder (nothing offers it): its answer shows.
  answer(d, "sync");
  AdwMessageDialog* failed = waitDialog("Folder not synced");
  ASSERT_NE(failed, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_body(failed), kTextNotOffered);
  EXPECT_EQ(folders().join("not-offered"), nullptr);
}

}  // namespace
}  // namespace qlm::ui
