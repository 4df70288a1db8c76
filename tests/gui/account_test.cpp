// The Account page in a real window, drawn from fixed snapshots. Renaming,
// signing out and deleting go through stand-ins that record what they were
// asked (the account service is not run here).
#include "app/linux/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/gui/gui_fixture.h"

namespace qlm::ui {
namespace {

using testing::answer;
using testing::findLabel;
using testing::runUntil;
using testing::saveShot;
using testing::waitDialog;

class AccountPageTest : public testing::PagesTest {
 protected:
  AccountPage& account() { return page<AccountPage>("account"); }
  GtkWidget* w(const char* name) { return account().widget(name); }
  std::string subtitle(const char* row) { return adw_action_row_get_subtitle(ADW_ACTION_ROW(w(row))); }
  std::string title(const char* row) { return adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w(row))); }
  std::string name() { return gtk_editable_get_text(GTK_EDITABLE(w("name"))); }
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
  app_.win->ops() = AccountOps{};  // a core with no account client
  showPage("account");
  app_.st->apply(snap("desk"));
  EXPECT_EQ(title("who"), "Ann Lee");
  EXPECT_EQ(subtitle("who"), "Signed in with Google");
  EXPECT_STREQ(adw_avatar_get_text(ADW_AVATAR(w("avatar"))), "Ann Lee");
  EXPECT_EQ(name(), "desk");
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

  adw_expander_row_set_expanded(ADW_EXPANDER_ROW(w("net")), TRUE);
  Snapshot s = snap("desk");
  s.ServiceState = {true, ""};
  s.Network.PortMap = PortMapState::upnp;
  app_.st->apply(s);
  EXPECT_EQ(title("net"), "Reachable directly");
  ASSERT_TRUE(runUntil([&] { return !gtk_stack_get_transition_running(app_.win->pages()); }));
  GtkWidget* details = testing::findWidget(w("net"), [](GtkWidget* x) { return GTK_IS_REVEALER(x); });
  ASSERT_NE(details, nullptr);
  ASSERT_TRUE(runUntil([&] { return gtk_revealer_get_child_revealed(GTK_REVEALER(details)); }));
  saveShot(GTK_WIDGET(app_.win->window()), "account.png");
}

TEST_F(AccountPageTest, RenameKeepsWhatTheUserTypesAndExplainsARefusal) {
  std::vector<std::string> asked;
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

  g_signal_emit_by_name(w("name"), "apply");
  AdwMessageDialog* d = waitDialog("Name not changed");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_body(d), "Use a name of 1 to 64 characters.");
  EXPECT_EQ(name(), "renamed elsewhere");  // the saved name is back
  answer(d, "ok");

  gtk_editable_set_text(GTK_EDITABLE(w("name")), " office ");
  g_signal_emit_by_name(w("name"), "apply");
  ASSERT_TRUE(runUntil([&] { return findLabel(GTK_WIDGET(app_.win->window()), "Name saved") != nullptr; }));
  EXPECT_EQ(asked, (std::vector<std::string>{"", "office"}));
}

TEST_F(AccountPageTest, SignOutAndDeleteAskFirstAndReportFailures) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  app_.win->ops().signOut = [] { return Status(Error("The service could not be reached.")); };
  app_.win->ops().deleteAccount = [release]() -> Status {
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
  EXPECT_FALSE(gtk_widget_get_sensitive(w("delete")));
  EXPECT_TRUE(gtk_widget_get_visible(w("delete-spinner")));
  release->store(true);
  failed = waitDialog("Account not deleted");
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(gtk_widget_get_sensitive(w("delete")));
  EXPECT_FALSE(gtk_widget_get_visible(w("delete-spinner")));
}

}  // namespace
}  // namespace qlm::ui
