// The Computers page in a real window, drawn from fixed snapshots (the
// device list comes from the account service, which these tests do not
// run). The removal goes through a stand-in for the core's operation.
#include "app/linux/devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/linux/format.h"
#include "tests/gui/gui_fixture.h"

namespace qlm::ui {
namespace {

using testing::activate;
using testing::answer;
using testing::findLabel;
using testing::openDialogs;
using testing::rowsOf;
using testing::runUntil;
using testing::saveShot;
using testing::waitDialog;

// Builds one entry of the device list. A lastSeen of 0, the default, is used for computers whose
// caption shows no such time.
PeerStatus peer(std::string id, std::string name, DeviceState state, std::string text, std::string platform,
                int64_t lastSeen = 0) {
  PeerStatus p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Reach = state;
  p.Text = std::move(text);
  p.Platform = std::move(platform);
  p.LastSeen = lastSeen;
  return p;
}

// Gives the tests a fixed list of three computers and a short way to read a row's status text.
// Removal is replaced separately by the test that needs it.
class DevicesPageTest : public testing::PagesTest {
 protected:
  DevicesPage& devices() { return page<DevicesPage>("devices"); }
  void showAccount() {
    Snapshot s = app_.st->snap();
    // The "&" is special in markup, so a name put into the description unescaped would not show as
    // written. The fixture's snapshot must already hold an account.
    s.account->Display = "ann & co";
    // Listed out of order on purpose: this computer is last here, and its name "zeta" would also
    // sort last, so finding it first proves the rule. Beta was last seen 3 hours and 1 minute ago,
    // which keeps clear of the hour boundary and reads "3 hours ago".
    s.Devices = {peer("b", "beta", DeviceState::offline, "Offline", "linux-server", nowMs() - 3 * 3600 * 1000 - 60000),
                 peer("a", "Alpha", DeviceState::lan, "Connected on this network", "darwin-laptop"),
                 peer(s.DeviceID, "zeta", DeviceState::thisComputer, "This computer", "linux-laptop")};
    app_.st->apply(s);
  }
  std::string caption(const std::string& id) { return gtk_label_get_text(GTK_LABEL(devices().statusOf(id)->text)); }
};

TEST_F(DevicesPageTest, ThisComputerFirstThenTheOthersByName) {
  app_.win->ops() = AccountOps{};  // a core that cannot remove computers
  showPage("devices");
  showAccount();
  const std::string self = app_.st->snap().DeviceID;
  // Compares the widgets themselves, in the order in which the group shows them.
  EXPECT_EQ(rowsOf(devices().group()),
            (std::vector<GtkWidget*>{devices().rowOf(self), devices().rowOf("a"), devices().rowOf("b")}));
  // The account's name is text, though the description takes markup.
  EXPECT_NE(findLabel(GTK_WIDGET(devices().group()),
                      "Computers signed in as ann & co. Files go from one to another directly."),
            nullptr);

  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(devices().rowOf(self))), "Linux laptop · This computer");
  // The snapshot says the service is not connected. This computer's caption reports that, while
  // "This computer" moves to the subtitle.
  EXPECT_EQ(caption(self), "Not connected to the service");
  EXPECT_TRUE(gtk_widget_has_css_class(devices().statusOf(self)->text, "waiting"));
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(devices().rowOf("a"))), "MacBook");
  EXPECT_EQ(caption("a"), "Connected on this network");
  EXPECT_EQ(caption("b"), "Offline · last seen 3 hours ago");
  GtkWidget* icon = testing::findWidget(devices().rowOf("b"), [](GtkWidget* w) { return GTK_IS_IMAGE(w); });
  ASSERT_NE(icon, nullptr);
  EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(icon)), "network-server-symbolic");

  // Without the operation no menu offers it, and the action does nothing.
  for (const char* id : {"a", "b"}) EXPECT_FALSE(gtk_widget_get_visible(devices().menuOf(id))) << id;
  // Calls the action directly, because hiding the menu would not by itself stop it from being run.
  activate(app_.win->window(), "remove-device", "a");
  testing::drain();
  EXPECT_TRUE(openDialogs().empty());
  saveShot(GTK_WIDGET(app_.win->window()), "devices.png");
}

TEST_F(DevicesPageTest, RemovalShowsItsProgressAndAFailure) {
  // Shared with the closure, which runs on a worker thread and may outlast the test body.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> asked;
  app_.win->ops().removeDevice = [release, &asked](const std::string& id) -> Status {
    // Written on the worker thread. The test reads the list only after the failure dialog has
    // appeared, when the operation has already returned.
    asked.push_back(id);
    // Held until the test has looked at the page; bounded for a stuck test.
    for (int i = 0; i < 3000 && !release->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Error("the service refused");
  };
  showPage("devices");
  showAccount();
  const std::string self = app_.st->snap().DeviceID;
  EXPECT_FALSE(gtk_widget_get_visible(devices().menuOf(self)));  // never this computer
  EXPECT_TRUE(gtk_widget_get_visible(devices().menuOf("b")));

  // The operation exists now, so this checks the other guard: an ID that is not in the list must
  // not open the question.
  activate(app_.win->window(), "remove-device", "never-listed");
  testing::drain();
  EXPECT_TRUE(openDialogs().empty());

  activate(app_.win->window(), "remove-device", "b");
  AdwMessageDialog* d = waitDialog("Remove beta from your account?");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_body(d), "It's signed out and can sign in again later.");
  EXPECT_EQ(adw_message_dialog_get_response_appearance(d, "yes"), ADW_RESPONSE_DESTRUCTIVE);
  answer(d, "yes");
  // Expected right after the answer, while the operation is held. Just this row may be busy, so
  // Alpha's menu has to stay usable.
  EXPECT_EQ(caption("b"), "Removing…");
  EXPECT_TRUE(gtk_widget_get_visible(devices().statusOf("b")->spinner));
  EXPECT_FALSE(gtk_widget_get_sensitive(devices().menuOf("b")));
  EXPECT_TRUE(gtk_widget_get_sensitive(devices().menuOf("a")));
  saveShot(GTK_WIDGET(app_.win->window()), "devices-removing.png");

  // Let go only after the picture is saved, as the failure would clear the progress shown in it.
  release->store(true);
  AdwMessageDialog* failed = waitDialog("That computer couldn't be removed. Try again.");
  ASSERT_NE(failed, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_body(failed), "");  // the service's own words are not shown
  // One request, for the confirmed computer; the unlisted ID never got this far.
  EXPECT_EQ(asked, std::vector<std::string>{"b"});
  // The row goes back to the text made from the snapshot, since the failed removal changed nothing
  // in the list.
  EXPECT_EQ(caption("b"), "Offline · last seen 3 hours ago");
  EXPECT_TRUE(gtk_widget_get_sensitive(devices().menuOf("b")));
}

}  // namespace
}  // namespace qlm::ui
