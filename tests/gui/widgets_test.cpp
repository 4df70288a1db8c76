// The shared widgets on a real display.
#include "app/linux/widgets.h"

#include <gtest/gtest.h>

#include "app/linux/compat.h"
#include "app/linux/row_set.h"
#include "app/linux/style.h"
#include "tests/gui/gui_fixture.h"

namespace qlm::ui {
namespace {

// The provider reports bad rules through the "parsing-error" signal and not through a return
// value, so the handler has to be connected before the sheet is loaded. Collecting the errors in a
// list lets one failure print them together, each with its place in the sheet.
TEST(Style, SheetParsesWithoutErrors) {
  GtkCssProvider* css = gtk_css_provider_new();
  std::vector<std::string> errors;
  connect(css, "parsing-error", [&](GtkCssProvider*, GtkCssSection* section, const GError* err) {
    // The section string is newly allocated and belongs to the caller; it is copied into the list
    // before it is freed.
    char* where = gtk_css_section_to_string(section);
    errors.push_back(std::string(where) + ": " + err->message);
    g_free(where);
  });
  compat::loadCss(css, kStyleSheet);
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  g_object_unref(css);
}

TEST(StatusView, ShowsOneToneAtATime) {
  StatusView v = newStatusView(22);
  // A new widget starts with a floating reference. Sinking it makes the test the owner of the box,
  // so the view's widgets stay valid until the unref at the end.
  g_object_ref_sink(v.box);
  EXPECT_EQ(gtk_label_get_max_width_chars(GTK_LABEL(v.text)), 22);
  // Going through every tone twice checks that each set removes the last.
  for (int round = 0; round < 2; ++round) {
    for (Tone tone : kTones) {
      const std::string name = toneName(tone);
      SCOPED_TRACE(name);
      v.set(tone, "Syncing with " + name);
      for (Tone other : kTones) {
        EXPECT_EQ(gtk_widget_has_css_class(v.dot, toneName(other)), other == tone) << toneName(other);
        // The dot takes the class of every tone, but the text only those of Problem and Waiting.
        // After Tone::Busy, for example, the dot carries the Busy class while the text carries no
        // tone class at all.
        bool coloured = other == tone && (tone == Tone::Problem || tone == Tone::Waiting);
        EXPECT_EQ(gtk_widget_has_css_class(v.text, toneName(other)), coloured) << toneName(other);
      }
      EXPECT_TRUE(gtk_widget_has_css_class(v.text, "status-text"));
      bool busy = tone == Tone::Busy;
      // Spinner and dot trade places: Busy shows the spinner and hides the dot, any other tone
      // does the reverse. Spinning is checked apart from visibility because GTK keeps the two as
      // separate properties.
      EXPECT_EQ(gtk_widget_get_visible(v.spinner), busy);
      EXPECT_EQ(gtk_spinner_get_spinning(GTK_SPINNER(v.spinner)), busy);
      EXPECT_EQ(gtk_widget_get_visible(v.dot), !busy);
      EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(v.text)), ("Syncing with " + name).c_str());
      EXPECT_STREQ(gtk_widget_get_tooltip_text(v.text), ("Syncing with " + name).c_str());
    }
  }
  g_object_unref(v.box);
}

struct TestRow {
  std::string key;
  GtkWidget* row;
};

TEST(RowSet, KeepsRowsAndTheirWidgetsAcrossOrderChanges) {
  auto* group = ADW_PREFERENCES_GROUP(g_object_ref_sink(adw_preferences_group_new()));
  RowSet<TestRow> rows(group, [](const TestRow& r) { return r.row; });
  int made = 0;
  // Counts how many rows are really built, which shows whether sync() reused a row or asked for a
  // new one.
  auto make = [&](const std::string& key) {
    ++made;
    return std::make_unique<TestRow>(TestRow{key, actionRow(key, "")});
  };
  std::map<GtkWidget*, int> moves;
  // GTK notifies "parent" both when a widget leaves its container and when it enters one, so a row
  // that is removed and added again counts 2.
  auto watch = [&](GtkWidget* w) {
    connect(w, "notify::parent", [&moves](GtkWidget* self, GParamSpec*) { ++moves[self]; });
  };

  rows.sync({"a", "b"}, make);
  ASSERT_EQ(made, 2);
  GtkWidget* a = rows.find("a")->row;
  GtkWidget* b = rows.find("b")->row;
  EXPECT_EQ(testing::rowsOf(group), (std::vector<GtkWidget*>{a, b}));
  // Watching starts after the first sync, so the rows' first entry into the group is not counted.
  watch(a);
  watch(b);

  rows.sync({"a", "b"}, make);  // the same keys: the group is not touched
  EXPECT_EQ(made, 2);
  // This check must come before the reads of moves[a] and moves[b] further down, since operator[]
  // inserts a zero entry for a missing key.
  EXPECT_TRUE(moves.empty());

  rows.sync({"b", "a"}, make);  // swapped: both re-added in the new order
  EXPECT_EQ(made, 2);
  EXPECT_EQ(testing::rowsOf(group), (std::vector<GtkWidget*>{b, a}));
  EXPECT_EQ(moves[a], 2);  // out, then in
  EXPECT_EQ(moves[b], 2);

  // GLib sets `gone` to null when the widget is destroyed. A separate variable is used, and
  // registered before the sync that drops the row; `a` keeps its old value and must not be used
  // after that.
  GtkWidget* gone = a;
  g_object_add_weak_pointer(G_OBJECT(gone), reinterpret_cast<gpointer*>(&gone));
  rows.sync({"c", "b", "c"}, make);  // "a" goes; a repeated key gets one row
  // The count goes from 2 to 3: "c" is built once, "b" keeps its row, and the second "c" builds
  // nothing.
  EXPECT_EQ(made, 3);
  EXPECT_EQ(rows.find("a"), nullptr);
  EXPECT_EQ(gone, nullptr);  // its widget was freed with it
  EXPECT_EQ(testing::rowsOf(group), (std::vector<GtkWidget*>{rows.find("c")->row, b}));
  EXPECT_EQ(rows.order(), (std::vector<std::string>{"c", "b"}));
  g_object_unref(group);
}

TEST(Dialogs, ConfirmRunsTheActionOnlyOnYes) {
  for (bool destructive : {true, false}) {
    for (const char* answer : {"cancel", "yes"}) {
      SCOPED_TRACE(std::string(destructive ? "destructive, " : "suggested, ") + answer);
      int ran = 0;
      // The action captures `ran` by reference, so the dialog is destroyed before the pass that
      // owns the counter ends.
      AdwMessageDialog* d = confirm(nullptr, "Stop syncing?", "The files stay.", "Stop", destructive, [&] { ++ran; });
      // The default response is the one Enter gives. A destructive question therefore defaults to
      // "cancel", while closing the dialog counts as "cancel" in both styles.
      EXPECT_STREQ(adw_message_dialog_get_default_response(d), destructive ? "cancel" : "yes");
      EXPECT_STREQ(adw_message_dialog_get_close_response(d), "cancel");
      EXPECT_EQ(adw_message_dialog_get_response_appearance(d, "yes"),
                destructive ? ADW_RESPONSE_DESTRUCTIVE : ADW_RESPONSE_SUGGESTED);
      EXPECT_STREQ(adw_message_dialog_get_response_label(d, "yes"), "Stop");
      EXPECT_STREQ(adw_message_dialog_get_response_label(d, "cancel"), "Cancel");
      // Emits the response signal directly and synchronously, so the counter can be read on the
      // next line without running the main loop.
      adw_message_dialog_response(d, answer);
      EXPECT_EQ(ran, std::string(answer) == "yes" ? 1 : 0);
      // GTK holds its own reference to a toplevel window until it is destroyed, so dialogs end
      // with gtk_window_destroy() and not with an unref.
      gtk_window_destroy(GTK_WINDOW(d));
    }
  }
}

// With a single response, Enter and closing the dialog both have to lead to "ok", or one of them
// would give an answer that has no button.
TEST(Dialogs, AlertHasOneOkResponse) {
  AdwMessageDialog* d = alert(nullptr, "Folder not added", "The folder is already synced.");
  EXPECT_STREQ(adw_message_dialog_get_heading(d), "Folder not added");
  EXPECT_STREQ(adw_message_dialog_get_body(d), "The folder is already synced.");
  EXPECT_STREQ(adw_message_dialog_get_default_response(d), "ok");
  EXPECT_STREQ(adw_message_dialog_get_close_response(d), "ok");
  EXPECT_STREQ(adw_message_dialog_get_response_label(d, "ok"), "OK");
  EXPECT_FALSE(adw_message_dialog_has_response(d, "cancel"));
  gtk_window_destroy(GTK_WINDOW(d));
}

TEST(Widgets, TextureFromPNGDecodesOrGivesNothing) {
  GBytes* png = g_resources_lookup_data("/app/quillmoor/QuillmoorPlus/about/logo-light.png",
                                        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  ASSERT_NE(png, nullptr);
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(png, &n));
  // The view points into the memory of `png` and carries its length, as PNG data holds zero bytes
  // and has no terminator. The bytes are released only after the last decode.
  Ref<GdkTexture> t = textureFromPNG(std::string_view(data, n));
  ASSERT_TRUE(t);
  EXPECT_EQ(gdk_texture_get_width(t.get()), 42);
  EXPECT_EQ(gdk_texture_get_height(t.get()), 42);
  // A PNG opens with an 8-byte signature and a 25-byte header chunk, 33 bytes together. Cutting at
  // 40 leaves a valid header but ends inside the next chunk, so a good start alone must not yield
  // a texture.
  EXPECT_FALSE(textureFromPNG(std::string_view(data, 40)));  // cut short
  EXPECT_FALSE(textureFromPNG("not a picture"));
  g_bytes_unref(png);
}

TEST(Widgets, ToastShowsTextAsItIs) {
  AdwToast* t = compat::newPlainToast("Restored \"a & <b>.txt\"");
  // Toast titles are markup on this libadwaita; the text arrives escaped.
  EXPECT_STREQ(adw_toast_get_title(t), "Restored &quot;a &amp; &lt;b&gt;.txt&quot;");
  // A toast is a plain object and not a widget: it has no floating reference to sink, and one
  // unref releases it.
  g_object_unref(t);
}

TEST(Widgets, RowsAndMenuItemsTakeTextAsItIs) {
  GtkWidget* row = g_object_ref_sink(actionRow("Docs & <Notes>", "~/Docs"));
  // With markup off the row keeps the title exactly as passed, so "&" and "<" need no escaping
  // here, unlike in a toast title.
  EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(row)));
  EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)), "Docs & <Notes>");
  g_object_unref(row);

  // A row's menu: one section per list, every item aimed at the row's key.
  GtkWidget* more = g_object_ref_sink(rowMenu(
      {{{"Open folder", "win.open-folder"}}, {{"Stop syncing on this computer", "win.stop-folder"}}}, "f1 & <2>"));
  // The button keeps ownership of this model, so it is not released here; the section link fetched
  // below is a new reference and is.
  GMenuModel* menu = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(more));
  ASSERT_EQ(g_menu_model_get_n_items(menu), 2);
  GMenuModel* second = g_menu_model_get_item_link(menu, 1, G_MENU_LINK_SECTION);
  ASSERT_NE(second, nullptr);
  char* label = nullptr;
  char* action = nullptr;
  // The "s" format hands out a newly allocated copy of the string, hence the g_free() calls at the
  // end.
  ASSERT_TRUE(g_menu_model_get_item_attribute(second, 0, G_MENU_ATTRIBUTE_LABEL, "s", &label));
  ASSERT_TRUE(g_menu_model_get_item_attribute(second, 0, G_MENU_ATTRIBUTE_ACTION, "s", &action));
  EXPECT_STREQ(label, "Stop syncing on this computer");
  EXPECT_STREQ(action, "win.stop-folder");
  // The target is what the action receives when the item is chosen, so the key has to arrive
  // unescaped for the right folder to be found.
  GVariant* target = g_menu_model_get_item_attribute_value(second, 0, G_MENU_ATTRIBUTE_TARGET, G_VARIANT_TYPE_STRING);
  ASSERT_NE(target, nullptr);
  EXPECT_STREQ(g_variant_get_string(target, nullptr), "f1 & <2>");
  g_variant_unref(target);
  g_free(label);
  g_free(action);
  g_object_unref(second);
  g_object_unref(more);
}

TEST(Widgets, FolderChooserGivesTheChosenFolderOrNothing) {
  ::unsetenv("QLM_CHOOSE_FOLDER");
  qlm::testing::TempDir dir;
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "chosen" : "cancelled");
    bool answered = false;
    // The start value differs from the empty string, so a callback that got no folder can be told
    // from one that never ran.
    std::string chosen = "unset";
    GtkNativeDialog* d = compat::chooseFolder(nullptr, "Add folder", "Add", [&](GFile* f) {
      answered = true;
      char* path = f ? g_file_get_path(f) : nullptr;
      chosen = path ? path : "";
      g_free(path);
    });
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(gtk_native_dialog_get_title(d), "Add folder");
    EXPECT_STREQ(gtk_file_chooser_native_get_accept_label(GTK_FILE_CHOOSER_NATIVE(d)), "Add");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    // The user opens the folder in the chooser; with nothing selected in
    // it, the open folder is the choice.
    GFile* folder = g_file_new_for_path(dir.path().c_str());
    // The chooser takes up the folder only as the main loop runs, so the test polls until the
    // chooser reports it. Answering sooner could give another folder or none.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), folder, nullptr);
    g_object_unref(folder);
    ASSERT_TRUE(testing::runUntil([&] {
      GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
      char* p = f ? g_file_get_path(f) : nullptr;
      bool there = p && dir.path() == p;
      g_free(p);
      if (f) g_object_unref(f);
      return there;
    }));
    // Stands in for the user pressing a button; the callback runs inside this call, so its results
    // are checked straight after.
    g_signal_emit_by_name(d, "response", accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(answered);
    EXPECT_EQ(chosen, accept ? dir.path() : "");
    testing::drain();  // the chooser goes once it has answered
  }
}

}  // namespace
}  // namespace qlm::ui
