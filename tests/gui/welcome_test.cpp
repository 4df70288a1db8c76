// The welcome page in a real window while signed out. The sign-in
// operations are stand-ins that record what they were asked (the account
// service is not run here); the page's own steps, checks and feedback are
// what is tested.
#include "app/linux/welcome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/gui/gui_fixture.h"

namespace qlm::ui {
namespace {

using testing::findButton;
using testing::findLabel;
using testing::runUntil;
using testing::saveShot;

// Sign-in operations that record their calls; each waits for `release`
// before it answers with `result`.
struct FakeSignIn {
  // Guards `calls`, which workers append to while the test reads it.
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> release{true};
  // Not guarded by `mu`: a test sets it only while no request is running.
  Status result;

  // Runs on a worker. The call is recorded before the wait, so seen() shows a request that is
  // still being held; after 3000 rounds of 10 ms, about 30 seconds, it answers anyway.
  Status answer(std::string call) {
    {
      // Held for the append alone. Keeping it through the wait below would block seen() on the
      // test's thread.
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(std::move(call));
    }
    // Bounded, for a stuck test.
    for (int i = 0; i < 3000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return result;
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

// Drives the page through its widgets' names and its own methods, and reads back what a user would
// see.
class WelcomeTest : public testing::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    open();
    app_.win = std::make_unique<Window>(app_);
    gtk_window_present(app_.win->window());
  }
  // The order matters: the workers end and their undelivered results are dropped while the window
  // still exists, so none comes back to a page that is gone.
  void TearDown() override {
    testing::closeDialogs();
    joinWorkers();
    app_.win.reset();
  }
  WelcomePage& welcome() { return *dynamic_cast<WelcomePage*>(app_.win->welcomePage()); }
  GtkWidget* w(const char* name) { return welcome().widget(name); }
  bool shown(const char* name) { return gtk_widget_get_visible(w(name)); }
  std::string text(const char* name) { return gtk_editable_get_text(GTK_EDITABLE(w(name))); }
  void type(const char* name, const char* text) { gtk_editable_set_text(GTK_EDITABLE(w(name)), text); }
  // Gives "" for a hidden label whatever text it still holds, so an empty result means that no
  // error is on show.
  std::string error() { return shown("error") ? gtk_label_get_text(GTK_LABEL(w("error"))) : ""; }
  std::string stack() { return gtk_stack_get_visible_child_name(welcome().pages()); }
  // Lets the page's own animations end, for a screenshot.
  void settle() {
    ASSERT_TRUE(runUntil([&] { return !gtk_stack_get_transition_running(welcome().pages()); }));
  }
  // Emits the signal directly, which works on an insensitive button too; sensitivity has to be
  // checked separately.
  void click(const char* label) { g_signal_emit_by_name(findButton(welcome().root(), label), "clicked"); }

  // The e-mail operations, wired to `fake`, and a snapshot to show them.
  void offerEmail() {
    app_.win->ops().emailCode = [this](const std::string& email) { return fake_->answer("code " + email); };
    // The parts are joined by single spaces, so an empty password shows up as a space at the end
    // of the record.
    app_.win->ops().emailSignIn = [this](const std::string& email, const std::string& code,
                                         const std::string& password) {
      return fake_->answer("sign-in " + email + " " + code + " " + password);
    };
    // Setting the operations tells the page nothing. Applying the same snapshot again makes it
    // look at them.
    app_.st->apply(app_.st->snap());
  }

  std::shared_ptr<FakeSignIn> fake_ = std::make_shared<FakeSignIn>();
};

TEST_F(WelcomeTest, WithoutSignInOperationsThePageSaysSo) {
  app_.win->ops() = AccountOps{};  // a core with no account client
  app_.st->apply(app_.st->snap());
  EXPECT_EQ(stack(), "choice");
  EXPECT_TRUE(shown("unavailable"));
  for (const char* b : {"with-email", "google", "apple", "microsoft", "back"}) EXPECT_FALSE(shown(b)) << b;
}

TEST_F(WelcomeTest, CodeSignInChecksTheCodeAndShowsTheServicesAnswer) {
  offerEmail();
  EXPECT_FALSE(shown("unavailable"));
  click("Continue with email");
  EXPECT_EQ(stack(), "email");
  EXPECT_TRUE(shown("back"));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(w("go-label"))), "Send code");
  // The address is still empty, so the page answers by itself and calls no operation.
  welcome().submit();
  EXPECT_EQ(error(), "Enter your email address.");
  settle();
  saveShot(GTK_WIDGET(app_.win->window()), "welcome-email.png");

  // Enter twice while the first request runs sends one request.
  fake_->release = false;
  // The spaces are there to be trimmed: the recorded call below has the bare address.
  type("email", " ann@example.com ");
  welcome().submit();
  welcome().submit();
  // The worker is held in answer(), so the page is certain to be in the middle of its request
  // here.
  EXPECT_FALSE(gtk_widget_get_sensitive(w("go")));
  EXPECT_FALSE(gtk_widget_get_sensitive(w("back")));
  fake_->release = true;
  ASSERT_TRUE(runUntil([&] { return welcome().flow().step() == SignInStep::Code; }));
  // A single entry proves that the second submit() was dropped, not queued.
  EXPECT_EQ(fake_->seen(), std::vector<std::string>{"code ann@example.com"});
  EXPECT_TRUE(gtk_widget_get_sensitive(w("go")));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(w("note"))),
               "We've sent a 6-digit code to ann@example.com. It works for 15 minutes.");
  EXPECT_FALSE(shown("email"));
  EXPECT_TRUE(shown("code"));
  EXPECT_FALSE(shown("new-password"));
  settle();
  saveShot(GTK_WIDGET(app_.win->window()), "welcome-code.png");

  type("code", "12345");
  welcome().submit();
  EXPECT_EQ(error(), "Enter the 6-digit code from the email.");
  EXPECT_EQ(fake_->seen().size(), 1u);  // checked here, not by the service

  // Letters are the service's to judge; its refusal shows under the form.
  fake_->result = Error("That code is not right. Check the email and try again.");
  type("code", "AB12CD");
  welcome().submit();
  // Relies on submit() having cleared the message about the 6 digits; otherwise this wait would
  // end at once on the old text.
  ASSERT_TRUE(runUntil([&] { return !error().empty(); }));
  EXPECT_EQ(error(), "That code is not right. Check the email and try again.");
  // The space at the end is the separator before an empty password, as this way in asks for none.
  EXPECT_EQ(fake_->seen().back(), "sign-in ann@example.com AB12CD ");
  EXPECT_EQ(welcome().flow().step(), SignInStep::Code);

  // Going back drops the typed code and the error with it, so neither turns up when the step is
  // entered again.
  welcome().goBack();
  EXPECT_EQ(welcome().flow().step(), SignInStep::Address);
  EXPECT_EQ(text("code"), "");
  EXPECT_EQ(error(), "");
}

// Walks from the password step to the code step, back, and through again. Reaching the code step
// from "Forgot password?" adds the new-password field, which a plain code sign-in does not show.
TEST_F(WelcomeTest, ForgottenPasswordSetsANewOneWithACode) {
  offerEmail();
  click("Continue with email");
  click("Use a password instead");
  EXPECT_TRUE(shown("password"));
  EXPECT_TRUE(shown("email"));
  // Needs an address just as submit() does, since the code is sent there.
  welcome().forgotPassword();
  EXPECT_EQ(error(), "Enter your email address.");
  type("email", "ann@example.com");
  type("password", "old");
  welcome().forgotPassword();
  ASSERT_TRUE(runUntil([&] { return welcome().flow().step() == SignInStep::Code; }));
  EXPECT_TRUE(shown("new-password"));
  EXPECT_EQ(text("password"), "");  // the password is not kept past its step

  type("code", "123456");
  // The code is well formed, so the missing password is the one thing left to complain about.
  welcome().submit();
  EXPECT_EQ(error(), "Enter a new password.");
  welcome().goBack();  // came from "Forgot password?": back to the password
  EXPECT_EQ(welcome().flow().step(), SignInStep::Password);

  // The address is still in its field from before, so the request goes out without typing it
  // again.
  welcome().forgotPassword();
  ASSERT_TRUE(runUntil([&] { return welcome().flow().step() == SignInStep::Code; }));
  type("code", "123456");
  type("new-password", " new secret ");
  welcome().submit();
  ASSERT_TRUE(runUntil([&] { return welcome().flow().step() == SignInStep::Choice; }));
  // Two spaces before "new": one separates the parts, the other belongs to the password. Unlike
  // the address, a password is passed on untrimmed.
  EXPECT_EQ(fake_->seen().back(), "sign-in ann@example.com 123456  new secret ");
  EXPECT_EQ(stack(), "choice");
}

TEST_F(WelcomeTest, BrowserSignInsFollowTheSnapshot) {
  int cancelled = 0;
  app_.win->ops() = AccountOps{};
  // Its presence is what counts: the test never starts a sign-in, but plays its course through
  // snapshots.
  app_.win->ops().beginSignIn = [](const std::string&) -> Result<std::string> { return std::string(); };
  app_.win->ops().cancelSignIn = [&cancelled] { ++cancelled; };
  Snapshot s = app_.st->snap();
  // Apple is left out on purpose to show that the buttons follow this list and not a fixed set.
  s.Providers = {{"google", "Google"}, {"microsoft", "Microsoft"}};
  s.Removed = true;
  app_.st->apply(s);
  EXPECT_TRUE(shown("google"));
  EXPECT_FALSE(shown("apple"));
  EXPECT_TRUE(shown("microsoft"));
  EXPECT_FALSE(shown("unavailable"));
  EXPECT_TRUE(gtk_revealer_get_reveal_child(GTK_REVEALER(w("removed"))));
  // The revealer is told to open at once but gets there by animation, so the screenshot has to
  // wait for it.
  ASSERT_TRUE(runUntil([&] { return gtk_revealer_get_child_revealed(GTK_REVEALER(w("removed"))); }));
  saveShot(GTK_WIDGET(app_.win->window()), "welcome-providers.png");

  s.SigningIn = "Google";
  app_.st->apply(s);
  EXPECT_EQ(stack(), "waiting");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(w("waiting-text"))), "Finish signing in with Google in your browser.");
  EXPECT_FALSE(shown("back"));
  settle();
  saveShot(GTK_WIDGET(app_.win->window()), "welcome-waiting.png");
  // Cancelling only calls the operation. The page leaves "waiting" when a snapshot comes with
  // SigningIn empty, as the next one does.
  click("Cancel");
  EXPECT_EQ(cancelled, 1);

  // The sign-in ended with an error: shown once under the buttons.
  s.SigningIn = "";
  s.SignInError = "The browser sign-in did not finish.";
  app_.st->apply(s);
  EXPECT_EQ(stack(), "choice");
  EXPECT_TRUE(shown("choice-error"));
  EXPECT_NE(findLabel(welcome().root(), "The browser sign-in did not finish."), nullptr);
  // Hidden by hand, so that applying the same snapshot again would bring the label back if the
  // page repeated an error it has already shown.
  gtk_widget_set_visible(w("choice-error"), FALSE);
  app_.st->apply(s);
  EXPECT_FALSE(shown("choice-error"));
}

// The style manager belongs to the whole process, not to this window. The class has to change
// within the call that sets the scheme, as the main loop is not run in between.
TEST_F(WelcomeTest, AppleButtonFollowsTheColourScheme) {
  AdwStyleManager* m = adw_style_manager_get_default();
  adw_style_manager_set_color_scheme(m, ADW_COLOR_SCHEME_FORCE_DARK);
  EXPECT_TRUE(gtk_widget_has_css_class(w("apple"), "dark"));
  adw_style_manager_set_color_scheme(m, ADW_COLOR_SCHEME_FORCE_LIGHT);
  EXPECT_FALSE(gtk_widget_has_css_class(w("apple"), "dark"));
}

}  // namespace
}  // namespace qlm::ui
