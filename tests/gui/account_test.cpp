// The Account page in a real window, drawn from fixed snapshots. Renaming,
// signing out and deleting go through stand-ins that record what they were
// asked (the account service is not run here).
#include "app/linux/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/linux/autostart.h"
#include "app/linux/autostart_entry.h"
#include "tests/gui/fake_portal.h"
#include "tests/gui/gui_fixture.h"

namespace qlm::ui {
namespace {

using testing::answer;
using testing::findLabel;
using testing::runUntil;
using testing::saveShot;
using testing::waitDialog;

// Finds the page's widgets by name and feeds it snapshots through the app's state. Operations are
// replaced on the window, so a test can choose which ones exist and how they end.
class AccountPageTest : public testing::PagesTest {
 protected:
  // Outside a sandbox and without an autostart entry (the configuration
  // directory is the test's own, from with_display.sh).
  void SetUp() override {
    ::unsetenv("FLATPAK_ID");
    // Done before the base class sets up, so a leftover entry from an earlier test cannot make the
    // switch start on.
    std::filesystem::remove_all(dirName(autostartFile()));
    PagesTest::SetUp();
  }
  void TearDown() override {
    // The base goes first, while FLATPAK_ID still has the value the test ran with.
    PagesTest::TearDown();
    ::unsetenv("FLATPAK_ID");
  }
  bool switchOn() { return gtk_switch_get_active(GTK_SWITCH(w("autostart"))); }
  // The page makes the switch insensitive while a change is under way, which is the sign the tests
  // wait on.
  bool busy() { return !gtk_widget_get_sensitive(w("autostart")); }
  // Flips the switch as the user does and waits for the change to finish.
  void flip(bool on) {
    // Setting the switch starts the change from inside this call. That is why the busy state is
    // expected at once, before the main loop has run again.
    gtk_switch_set_active(GTK_SWITCH(w("autostart")), on);
    EXPECT_TRUE(busy());
    EXPECT_TRUE(gtk_widget_get_visible(w("autostart-spinner")));
    // The result arrives through the main loop, so it has to be run here. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    ASSERT_TRUE(runUntil([&] { return !busy(); }));
    EXPECT_FALSE(gtk_widget_get_visible(w("autostart-spinner")));
  }
  AccountPage& account() { return page<AccountPage>("account"); }
  GtkWidget* w(const char* name) { return account().widget(name); }
  std::string subtitle(const char* row) { return adw_action_row_get_subtitle(ADW_ACTION_ROW(w(row))); }
  std::string title(const char* row) { return adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w(row))); }
  std::string name() { return gtk_editable_get_text(GTK_EDITABLE(w("name"))); }
  // Starts from the current snapshot, so the device ID and whatever is not set below stay as the
  // fixture made them. The two ports are UDP first, then TCP.
  Snapshot snap(const std::string& deviceName) {
    Snapshot s = app_.st->snap();
    s.account = Account{"a1", "google", "Ann Lee", false};
    s.DeviceName = deviceName;
    s.ServiceState = {false, "dial tcp 127.0.0.1:9: connection refused"};
    s.Network = {NatClass::hard, PortMapState::noGateway, "", true, 47782, 47781};
    return s;
  }
};

TEST_F(AccountPageTest, ShowsWhoAndHowThisComputerIsReached) {
  // An empty AccountOps has no callable operation. It is set before the page is shown, and the
  // page is expected to hide or lock the controls that need one.
  app_.win->ops() = AccountOps{};  // a core with no account client
  showPage("account");
  app_.st->apply(snap("desk"));
  EXPECT_EQ(title("who"), "Ann Lee");
  EXPECT_EQ(subtitle("who"), "Signed in with Google");
  EXPECT_STREQ(adw_avatar_get_text(ADW_AVATAR(w("avatar"))), "Ann Lee");
  EXPECT_EQ(name(), "desk");
  // The service is not connected and no port is mapped, so the row reads "Offline" even though the
  // snapshot has network details.
  EXPECT_EQ(title("net"), "Offline");
  EXPECT_EQ(subtitle("service"), "Not connected (dial tcp 127.0.0.1:9: connection refused)");
  EXPECT_EQ(subtitle("router"),
            "Changes the public port for each connection. Direct connections take longer and may need another of "
            "your computers to pass traffic along. IPv6-only network with NAT64.");
  EXPECT_EQ(subtitle("port-mapping"), "No gateway.");
  EXPECT_EQ(subtitle("ports"), "UDP 47782, TCP 47781");
  EXPECT_EQ(subtitle("computer-id"), app_.st->snap().DeviceID);
  // The computer ID can be selected and copied.
  GtkWidget* id = findLabel(w("computer-id"), app_.st->snap().DeviceID);
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(id)));

  // Without the operations their controls are not shown.
  EXPECT_FALSE(gtk_widget_get_visible(w("sign-out")));
  EXPECT_FALSE(gtk_widget_get_visible(w("your-account")));
  EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(w("name"))));

  // Opened before the next snapshot, so the details are in the picture that is saved at the end.
  adw_expander_row_set_expanded(ADW_EXPANDER_ROW(w("net")), TRUE);
  Snapshot s = snap("desk");
  s.ServiceState = {true, ""};
  // Only the service state and the port mapping change. The NAT class is still hard, yet the title
  // must now say the computer is reachable directly.
  s.Network.PortMap = PortMapState::upnp;
  app_.st->apply(s);
  EXPECT_EQ(title("net"), "Reachable directly");
  // Waits for the page change to end, as a picture taken during the animation would show two pages
  // mixed.
  ASSERT_TRUE(runUntil([&] { return !gtk_stack_get_transition_running(app_.win->pages()); }));
  // The expander row has no call that tells when its opening animation is done, so the revealer
  // inside it is looked up and asked.
  GtkWidget* details = testing::findWidget(w("net"), [](GtkWidget* x) { return GTK_IS_REVEALER(x); });
  ASSERT_NE(details, nullptr);
  ASSERT_TRUE(runUntil([&] { return gtk_revealer_get_child_revealed(GTK_REVEALER(details)); }));
  saveShot(GTK_WIDGET(app_.win->window()), "account.png");
}

TEST_F(AccountPageTest, RenameKeepsWhatTheUserTypesAndExplainsARefusal) {
  std::vector<std::string> asked;
  // Refuses just the empty name, and records what it was given, so the test can tell what the page
  // did to the typed text before passing it on.
  app_.win->ops().renameDevice = [&asked](const std::string& n) -> Status {
    asked.push_back(n);
    if (n.empty()) return Error("Use a name of 1 to 64 characters.");
    return okStatus();
  };
  app_.st->apply(snap("desk"));
  EXPECT_TRUE(gtk_editable_get_editable(GTK_EDITABLE(w("name"))));

  // While the user types, a new name from the core does not overwrite it.
  gtk_widget_grab_focus(w("name"));
  gtk_editable_set_text(GTK_EDITABLE(w("name")), "   ");
  app_.st->apply(snap("renamed elsewhere"));
  EXPECT_EQ(name(), "   ");

  // Emits the signal that the entry row's own apply button would, without needing a pointer or a
  // key press.
  g_signal_emit_by_name(w("name"), "apply");
  AdwMessageDialog* d = waitDialog("Name not changed");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_body(d), "Use a name of 1 to 64 characters.");
  // The restored name is the one that arrived during typing, not the "desk" the field showed
  // before.
  EXPECT_EQ(name(), "renamed elsewhere");  // the saved name is back
  answer(d, "ok");

  gtk_editable_set_text(GTK_EDITABLE(w("name")), " office ");
  g_signal_emit_by_name(w("name"), "apply");
  // Success is reported as text inside the window, not as a dialog, so the test looks for the
  // label.
  ASSERT_TRUE(runUntil([&] { return findLabel(GTK_WIDGET(app_.win->window()), "Name saved") != nullptr; }));
  // Surrounding spaces are trimmed before the operation is asked: "   " arrives as "" and " office
  // " as "office".
  EXPECT_EQ(asked, (std::vector<std::string>{"", "office"}));
}

TEST_F(AccountPageTest, SignOutAndDeleteAskFirstAndReportFailures) {
  // Shared with the operation's closure, because that runs on another thread and may still be
  // reading the flag when the test body has returned. Atomic for the same reason.
  auto release = std::make_shared<std::atomic<bool>>(false);
  app_.win->ops().signOut = [] { return Status(Error("The service could not be reached.")); };
  app_.win->ops().deleteAccount = [release]() -> Status {
    // Holds the deletion open so the busy state can be looked at. The limit is 3000 waits of 10
    // ms, about 30 seconds, so a failed test does not hang for good.
    for (int i = 0; i < 3000 && !release->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Error("The service could not be reached.");
  };
  app_.st->apply(snap("desk"));
  EXPECT_TRUE(gtk_widget_get_visible(w("sign-out")));
  EXPECT_TRUE(gtk_widget_get_visible(w("your-account")));

  g_signal_emit_by_name(w("sign-out"), "clicked");
  AdwMessageDialog* d = waitDialog("Sign out?");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(adw_message_dialog_get_response_appearance(d, "yes"), ADW_RESPONSE_DESTRUCTIVE);
  answer(d, "yes");
  AdwMessageDialog* failed = waitDialog("Not signed out");
  ASSERT_NE(failed, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_body(failed), "The service could not be reached.");
  answer(failed, "ok");

  g_signal_emit_by_name(w("delete"), "clicked");
  d = waitDialog("Delete your account?");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_response_label(d, "yes"), "Delete account");
  answer(d, "yes");
  // Checked while the operation is still held. Without the hold it could have failed already and
  // the button would be back.
  EXPECT_FALSE(gtk_widget_get_sensitive(w("delete")));
  EXPECT_TRUE(gtk_widget_get_visible(w("delete-spinner")));
  release->store(true);
  failed = waitDialog("Account not deleted");
  ASSERT_NE(failed, nullptr);
  // A failed deletion must give the button back, so the user can try again.
  EXPECT_TRUE(gtk_widget_get_sensitive(w("delete")));
  EXPECT_FALSE(gtk_widget_get_visible(w("delete-spinner")));
}

TEST_F(AccountPageTest, StartAtLoginWritesAndRemovesTheEntry) {
  showPage("account");
  const std::string file = autostartFile();
  EXPECT_FALSE(switchOn());

  flip(true);
  EXPECT_TRUE(switchOn());
  auto exe = programPath();
  ASSERT_TRUE(exe.ok());
  // Compares the whole file with the entry for this very program, so a wrong path or a missing key
  // would show.
  EXPECT_EQ(readFile(file).value(), autostartEntry(exe.value()));
  // Read afresh from disk, which proves the preference was saved and not just changed in memory.
  EXPECT_TRUE(loadPrefs(dir_.path()).Autostart);

  flip(false);
  EXPECT_FALSE(switchOn());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(loadPrefs(dir_.path()).Autostart);

  // A directory where the entry belongs cannot be replaced: the switch
  // goes back, once, and the reason shows.
  ASSERT_TRUE(mkdirAll(file, 0755).ok());
  // Set directly and not with flip(), since this change ends in a dialog that has to be found and
  // answered.
  gtk_switch_set_active(GTK_SWITCH(w("autostart")), TRUE);
  AdwMessageDialog* d = waitDialog("Setting not changed");
  ASSERT_NE(d, nullptr);
  EXPECT_NE(std::string(adw_message_dialog_get_body(d)).find(file), std::string::npos);
  EXPECT_FALSE(switchOn());
  EXPECT_FALSE(busy());
  EXPECT_FALSE(app_.prefs.Autostart);
  answer(d, "ok");
  // Runs what is still pending. If moving the switch back had started another change, its own
  // failure dialog would be open by now.
  testing::drain();
  EXPECT_TRUE(testing::openDialogs().empty()) << "the switch going back changed the setting again";
  std::filesystem::remove_all(file);
}

TEST_F(AccountPageTest, StartAtLoginInASandboxWaitsForTheDesktopWithoutFreezing) {
  ::setenv("FLATPAK_ID", "app.quillmoor.QuillmoorPlus", 1);
  // Keeps the request unanswered until answerHeld(), so the waiting state lasts as long as the
  // test needs.
  testing::FakePortal portal(testing::FakePortal::Answer::held);
  ASSERT_EQ(portal.failure(), "");
  showPage("account");

  gtk_switch_set_active(GTK_SWITCH(w("autostart")), TRUE);
  // The request must have reached the portal before the checks below mean anything about waiting
  // for its answer.
  ASSERT_TRUE(runUntil([&] { return portal.requests().size() == 1; }));
  // While the desktop asks the user, the window goes on: the main loop
  // runs its timers and takes new snapshots.
  int ticks = 0;
  guint timer = g_timeout_add(
      10,
      [](gpointer n) -> gboolean {
        // The counter moves only if the main loop is running, so a blocked loop would leave it at
        // 0.
        ++*static_cast<int*>(n);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  ASSERT_TRUE(runUntil([&] { return ticks >= 5; }));
  // The timer writes to a local variable, so it is removed once enough ticks are counted and
  // before that variable goes away.
  g_source_remove(timer);
  // A snapshot applied during the wait must reach the name field without ending the busy state,
  // which the next lines check.
  app_.st->apply(snap("renamed while waiting"));
  EXPECT_EQ(name(), "renamed while waiting");
  EXPECT_TRUE(busy());
  EXPECT_TRUE(gtk_widget_get_visible(w("autostart-spinner")));

  portal.answerHeld(0, true);
  ASSERT_TRUE(runUntil([&] { return !busy(); }));
  EXPECT_TRUE(switchOn());
  EXPECT_TRUE(loadPrefs(dir_.path()).Autostart);
  EXPECT_FALSE(std::filesystem::exists(autostartFile())) << "in a sandbox the portal keeps the login item";

  // The user refuses: the switch stays on, the preference too.
  portal.setAnswer(testing::FakePortal::Answer::refused);
  gtk_switch_set_active(GTK_SWITCH(w("autostart")), FALSE);
  AdwMessageDialog* d = waitDialog("Setting not changed");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_body(d), "Starting at login was not allowed.");
  EXPECT_TRUE(switchOn());
  EXPECT_TRUE(loadPrefs(dir_.path()).Autostart);
  // One request to turn it on and one to turn it off. A third would mean that the switch going
  // back had asked the portal again.
  EXPECT_EQ(portal.requests().size(), 2u);
}

}  // namespace
}  // namespace qlm::ui
