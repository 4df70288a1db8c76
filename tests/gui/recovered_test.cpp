// The Recovered files page in a real window over a started core with one
// synced folder. Copies are put into the trash the way the core keeps
// them when another computer deletes a file; a stand-in file manager on
// the test's session bus records which items it was asked to show.
#include "app/linux/recovered.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/text.h"
#include "tests/gui/gui_fixture.h"
#include "tests/support/app_access.h"

namespace qlm::ui {
namespace {

using testing::activate;
using testing::answer;
using testing::findButton;
using testing::findLabel;
using testing::runUntil;
using testing::saveShot;
using testing::waitDialog;

// Answers org.freedesktop.FileManager1.ShowItems on the session bus.
class FakeFileManager {
 public:
  FakeFileManager() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    info_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::call, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info_->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    name_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) { static_cast<FakeFileManager*>(self)->owned_ = true; },
        nullptr, this, nullptr);
    EXPECT_TRUE(runUntil([&] { return owned_; }));
  }
  ~FakeFileManager() {
    g_bus_unown_name(name_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }
  // Waits until the file manager was asked to show `path`.
  bool showed(const std::string& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string want = uri;
    g_free(uri);
    return runUntil([&] { return std::find(shown_.begin(), shown_.end(), want) != shown_.end(); });
  }

 private:
  static void call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer self) {
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* uris = nullptr;
      const char* startup = nullptr;
      g_variant_get(params, "(as&s)", &uris, &startup);
      const char* uri = nullptr;
      while (g_variant_iter_next(uris, "&s", &uri)) static_cast<FakeFileManager*>(self)->shown_.push_back(uri);
      g_variant_iter_free(uris);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint name_ = 0;
  bool owned_ = false;
  std::vector<std::string> shown_;
};

class RecoveredPageTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    followCore();
    root_ = user_.sub("Docs");
    ASSERT_TRUE(mkdirAll(root_, 0755).ok());
    ASSERT_TRUE(app_.core->addFolder(root_).ok());
    ASSERT_TRUE(waitSnapshot([](const Snapshot& s) { return s.Folders.size() == 1; }));
    id_ = app_.st->snap().Folders[0].ID;
  }

  RecoveredPage& recovered() { return page<RecoveredPage>("recovered"); }
  std::string visible() { return gtk_stack_get_visible_child_name(recovered().stack()); }

  // Puts file `rel` of the folder, with `text` in it, into the trash as a
  // peer's deletion would; gives the path of the kept copy, once the page
  // lists it.
  std::string keep(const std::string& rel, const std::string& text) {
    std::string file = joinPath(root_, rel);
    EXPECT_TRUE(mkdirAll(dirName(file), 0755).ok());
    EXPECT_TRUE(writeFileAtomic(file, text).ok());
    EXPECT_TRUE(engineOf(*app_.core).trash().add(id_, root_, rel).ok());
    app_.st->refresh();  // as the core signals its own changes
    std::string kept;
    for (const RecoveredFile& f : app_.core->recovered()) {
      if (f.Rel == rel) kept = f.CopyPath;
    }
    EXPECT_FALSE(kept.empty());
    // The snapshot's count changes, and the page loads the list again.
    EXPECT_TRUE(runUntil([&] { return recovered().rowOf(kept) != nullptr; }));
    return kept;
  }

  qlm::testing::TempDir user_;
  std::string root_;
  std::string id_;
};

TEST_F(RecoveredPageTest, RestoreBringsTheFileBackAndShowSelectsIt) {
  FakeFileManager files;
  showPage("recovered");
  EXPECT_EQ(visible(), "empty");
  saveShot(GTK_WIDGET(app_.win->window()), "recovered-empty.png");

  std::string kept = keep("notes/a & b.txt", "hello");
  EXPECT_EQ(visible(), "list");
  GtkWidget* row = recovered().rowOf(kept);
  EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)), "a & b.txt");
  std::string subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
  EXPECT_EQ(subtitle.rfind("Docs › notes · today ", 0), 0u) << subtitle;
  EXPECT_TRUE(hasSuffix(subtitle, " · 5 bytes")) << subtitle;
  ASSERT_TRUE(runUntil([&] { return gtk_widget_get_visible(app_.win->badge()); }));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(app_.win->badge())), "1");
  saveShot(GTK_WIDGET(app_.win->window()), "recovered-list.png");

  // "Show in Files" selects the kept copy.
  activate(app_.win->window(), "show-recovered", kept);
  EXPECT_TRUE(files.showed(kept));

  g_signal_emit_by_name(findButton(row, "Restore"), "clicked");
  std::string restored = joinPath(root_, "notes/a & b.txt");
  ASSERT_TRUE(runUntil([&] { return findLabel(GTK_WIDGET(app_.win->window()), "Restored “a & b.txt”"); }));
  auto text = readFile(restored);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "hello");
  EXPECT_FALSE(g_file_test(kept.c_str(), G_FILE_TEST_EXISTS));
  ASSERT_TRUE(runUntil([&] { return visible() == "empty"; }));
  ASSERT_TRUE(runUntil([&] { return !gtk_widget_get_visible(app_.win->badge()); }));
  saveShot(GTK_WIDGET(app_.win->window()), "recovered-restored.png");

  // "Show" on the toast selects the restored file, not the copy.
  g_signal_emit_by_name(findButton(GTK_WIDGET(app_.win->window()), "Show"), "clicked");
  EXPECT_TRUE(files.showed(restored));
}

TEST_F(RecoveredPageTest, DeleteNowAsksFirst) {
  std::string kept = keep("x.txt", "x");
  // At the folder's top level the location is the folder alone.
  std::string subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(recovered().rowOf(kept)));
  EXPECT_EQ(subtitle.rfind("Docs · today ", 0), 0u) << subtitle;
  for (const char* response : {"cancel", "yes"}) {
    SCOPED_TRACE(response);
    activate(app_.win->window(), "delete-recovered", kept);
    AdwMessageDialog* d = waitDialog("Delete this copy now?");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(adw_message_dialog_get_body(d), "It will not be kept for the rest of the 30 days.");
    EXPECT_STREQ(adw_message_dialog_get_response_label(d, "yes"), "Delete");
    answer(d, response);
    if (std::string(response) == "cancel") {
      testing::drain();
      EXPECT_TRUE(g_file_test(kept.c_str(), G_FILE_TEST_EXISTS));
      EXPECT_NE(recovered().rowOf(kept), nullptr);
    }
  }
  ASSERT_TRUE(runUntil([&] { return recovered().rowOf(kept) == nullptr; }));
  EXPECT_FALSE(g_file_test(kept.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(visible(), "empty");
}

TEST_F(RecoveredPageTest, RestoringACopyThatWentAwayShowsWhy) {
  std::string kept = keep("y.txt", "y");
  ASSERT_EQ(::unlink(kept.c_str()), 0);
  g_signal_emit_by_name(findButton(recovered().rowOf(kept), "Restore"), "clicked");
  AdwMessageDialog* d = waitDialog("File not restored");
  ASSERT_NE(d, nullptr);
  EXPECT_STRNE(adw_message_dialog_get_body(d), "");
  // The list is read again and no longer holds the copy.
  ASSERT_TRUE(runUntil([&] { return recovered().rowOf(kept) == nullptr; }));
  EXPECT_EQ(visible(), "empty");
}

}  // namespace
}  // namespace qlm::ui
