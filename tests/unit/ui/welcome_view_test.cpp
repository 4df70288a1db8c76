// The sign-in steps of the welcome page.
#include "app/linux/welcome_view.h"

#include <gtest/gtest.h>

namespace qlm::ui {
namespace {

// The two Code rows differ only in reset, which adds the new password row and leaves the rest of
// the form alone. Choice is the one step without a back button, as there is no earlier step to
// return to.
TEST(WelcomeView, EachStepShowsItsRowsButtonAndLinks) {
  struct {
    SignInStep step;
    bool reset;
    const char* child;
    bool back, email, password, code, newPassword;
    const char* go;
    bool usePassword, sendNewCode, forgot, useCode;
  } cases[] = {
      {SignInStep::Choice, false, "choice", false, true, false, false, false, "Sign in", false, false, false, false},
      {SignInStep::Address, false, "email", true, true, false, false, false, "Send code", true, false, false, false},
      {SignInStep::Code, false, "email", true, false, false, true, false, "Sign in", false, true, false, false},
      {SignInStep::Code, true, "email", true, false, false, true, true, "Sign in", false, true, false, false},
      {SignInStep::Password, false, "email", true, true, true, false, false, "Sign in", false, false, true, true},
  };
  for (const auto& c : cases) {
    SignInFlow flow;
    // The Code step is entered through codeSent() because it needs more than a step: the address
    // that the note names, and whether the code is for a password reset.
    if (c.step == SignInStep::Code) {
      flow.codeSent("ann@example.com", c.reset);
    } else {
      flow.toStep(c.step);
    }
    SignInForm f = flow.form(false);
    SCOPED_TRACE(static_cast<int>(c.step));
    EXPECT_STREQ(f.child, c.child);
    EXPECT_EQ(f.back, c.back);
    EXPECT_EQ(f.emailRow, c.email);
    EXPECT_EQ(f.passwordRow, c.password);
    EXPECT_EQ(f.codeRow, c.code);
    EXPECT_EQ(f.newPasswordRow, c.newPassword);
    EXPECT_STREQ(f.goLabel, c.go);
    EXPECT_EQ(f.usePassword, c.usePassword);
    EXPECT_EQ(f.sendNewCode, c.sendNewCode);
    EXPECT_EQ(f.forgot, c.forgot);
    EXPECT_EQ(f.useCode, c.useCode);
    // Only the Code step has a note; the others must leave it empty.
    EXPECT_EQ(f.note, c.step == SignInStep::Code
                          ? "We've sent a 6-digit code to ann@example.com. It works for 15 minutes."
                          : "");
  }
}

// Password normally shows the back button, so its absence here comes from the waiting flag, which
// overrides the page of whatever step the flow is in.
TEST(WelcomeView, WaitingForTheBrowserHidesBackInEveryStep) {
  SignInFlow flow;
  flow.toStep(SignInStep::Password);
  SignInForm f = flow.form(true);
  EXPECT_STREQ(f.child, "waiting");
  EXPECT_FALSE(f.back);
}

TEST(WelcomeView, SubmitChecksWhatWasTyped) {
  // The fields are email, password, code and new password, in that order. Codes of 5 and 7
  // characters are both refused, while the 6-character one passes and so reaches the check for a
  // new password. An address of blanks counts as empty. Choice answers None without an error even
  // when the fields are filled in.
  struct {
    SignInStep step;
    bool reset;
    SignInFields fields;
    SignInRequest::Kind kind;
    const char* error;
  } cases[] = {
      {SignInStep::Address, false, {"  ", "", "", ""}, SignInRequest::Invalid, "Enter your email address."},
      {SignInStep::Code,
       false,
       {"", "", "12345", ""},
       SignInRequest::Invalid,
       "Enter the 6-digit code from the email."},
      {SignInStep::Code,
       false,
       {"", "", "1234567", ""},
       SignInRequest::Invalid,
       "Enter the 6-digit code from the email."},
      {SignInStep::Code, true, {"", "", "123456", ""}, SignInRequest::Invalid, "Enter a new password."},
      {SignInStep::Password, false, {"", "pw", "", ""}, SignInRequest::Invalid, "Enter your email address."},
      {SignInStep::Password, false, {"a@b.c", "", "", ""}, SignInRequest::Invalid, "Enter your password."},
      {SignInStep::Choice, false, {"a@b.c", "pw", "", ""}, SignInRequest::None, ""},
  };
  for (const auto& c : cases) {
    SignInFlow flow;
    if (c.step == SignInStep::Code) {
      flow.codeSent("a@b.c", c.reset);
    } else {
      flow.toStep(c.step);
    }
    SignInRequest r = flow.submit(c.fields);
    EXPECT_EQ(r.kind, c.kind) << c.error;
    EXPECT_EQ(r.error, c.error);
  }
}

// One flow is carried through all the steps, so each codeSent() or usePassword() must also replace
// what the step before left behind.
TEST(WelcomeView, SubmitAsksTheCoreWithTheRightValues) {
  SignInFlow flow;
  // useCode() leads to the address step, where submitting asks for a code to be sent and does not
  // sign in yet. The address is trimmed first.
  flow.useCode();
  SignInRequest r = flow.submit({"  ann@example.com ", "", "", ""});
  EXPECT_EQ(r.kind, SignInRequest::SendCode);
  EXPECT_EQ(r.email, "ann@example.com");
  EXPECT_FALSE(r.reset);

  // The code step signs in with the address the code went to, not the
  // entry, and the code as typed apart from white space (letters too).
  flow.codeSent("ann@example.com", false);
  r = flow.submit({"other@example.com", "", " AB12CD ", "ignored"});
  EXPECT_EQ(r.kind, SignInRequest::SignIn);
  EXPECT_EQ(r.email, "ann@example.com");
  EXPECT_EQ(r.code, "AB12CD");
  EXPECT_EQ(r.password, "");  // not resetting: no new password

  // A second codeSent() switches the same flow to resetting. Now the fourth field, ignored just
  // above, is returned as the password, with its spaces kept.
  flow.codeSent("ann@example.com", true);
  r = flow.submit({"", "", "123456", " new pass "});
  EXPECT_EQ(r.password, " new pass ");

  // Leaves the Code step, so the request carries the typed password and an empty code.
  flow.usePassword();
  r = flow.submit({"ann@example.com", " spaced ", "", ""});
  EXPECT_EQ(r.kind, SignInRequest::SignIn);
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.password, " spaced ");  // passwords are never trimmed
}

// While busy, both calls answer None, so a second press cannot start another request. The step is
// kept: once busy is cleared, the same submit gives SendCode.
TEST(WelcomeView, BusyIgnoresSubmitAndForgot) {
  SignInFlow flow;
  flow.useCode();
  flow.setBusy(true);
  EXPECT_EQ(flow.submit({"a@b.c", "", "", ""}).kind, SignInRequest::None);
  EXPECT_EQ(flow.forgotPassword("a@b.c").kind, SignInRequest::None);
  flow.setBusy(false);
  EXPECT_EQ(flow.submit({"a@b.c", "", "", ""}).kind, SignInRequest::SendCode);
}

TEST(WelcomeView, ForgotPasswordThenBackReturnsToThePasswordStep) {
  SignInFlow flow;
  flow.usePassword();
  // A blank address gives an error and leaves the flow on the password step, so the next call can
  // try again.
  EXPECT_EQ(flow.forgotPassword(" ").error, "Enter your email address.");
  SignInRequest r = flow.forgotPassword(" ann@example.com ");
  EXPECT_EQ(r.kind, SignInRequest::SendCode);
  EXPECT_EQ(r.email, "ann@example.com");
  EXPECT_TRUE(r.reset);
  // forgotPassword() only returns a request. The flow moves on when codeSent() is given the
  // address and the reset flag from that request.
  flow.codeSent(r.email, r.reset);
  EXPECT_TRUE(flow.form(false).newPasswordRow);
  // Going back from a reset returns to the password step and clears the reset flag; a flag left
  // set would ask for a new password with the next ordinary code. One more step back reaches
  // Choice.
  flow.back();
  EXPECT_EQ(flow.step(), SignInStep::Password);
  EXPECT_FALSE(flow.reset());
  flow.back();
  EXPECT_EQ(flow.step(), SignInStep::Choice);
}

// The counterpart of the forgotten password case: this code was asked for from the address step,
// so going back leads there and not to the password step.
TEST(WelcomeView, BackFromACodeSentFromTheAddressStep) {
  SignInFlow flow;
  flow.useCode();
  flow.codeSent("ann@example.com", false);
  flow.back();
  EXPECT_EQ(flow.step(), SignInStep::Address);
  // Signing in returns the flow to its first step, ready for the next sign-in.
  flow.signedIn();
  EXPECT_EQ(flow.step(), SignInStep::Choice);
}

// takeSignInError() returns true when an error should be shown, and then also moves the flow to
// Choice. It compares the text with the last one shown, so a repeat returns false and does not
// pull the user out of the step they have since chosen. An empty text is no error.
TEST(WelcomeView, BrowserErrorsShowOncePerAttempt) {
  SignInFlow flow;
  flow.usePassword();
  EXPECT_FALSE(flow.takeSignInError(""));
  EXPECT_TRUE(flow.takeSignInError("The browser sign-in was cancelled."));
  EXPECT_EQ(flow.step(), SignInStep::Choice);
  flow.usePassword();
  // The snapshot repeats the error: it is not shown again, the step stays.
  EXPECT_FALSE(flow.takeSignInError("The browser sign-in was cancelled."));
  EXPECT_EQ(flow.step(), SignInStep::Password);
  // A different text counts as new even without another signInStarted() in between.
  EXPECT_TRUE(flow.takeSignInError("Another error."));
  // A new attempt that fails the same way is reported again.
  flow.signInStarted();
  EXPECT_TRUE(flow.takeSignInError("Another error."));
}

// "code" and "reset" lead to the same step and differ only in the reset flag. An unknown name and
// null both fall back to Choice.
TEST(WelcomeView, PreviewStartsAtTheNamedStep) {
  struct {
    const char* which;
    SignInStep step;
    bool reset;
  } cases[] = {
      {"email", SignInStep::Address, false}, {"code", SignInStep::Code, false},
      {"reset", SignInStep::Code, true},     {"password", SignInStep::Password, false},
      {"other", SignInStep::Choice, false},  {nullptr, SignInStep::Choice, false},
  };
  for (const auto& c : cases) {
    SignInFlow flow;
    flow.preview(c.which, "you@example.com");
    EXPECT_EQ(flow.step(), c.step) << (c.which ? c.which : "(none)");
    EXPECT_EQ(flow.reset(), c.reset);
  }
}

TEST(WelcomeView, ProvidersShownAreThoseConfigured) {
  Snapshot s;
  EXPECT_TRUE(shownProviders(s).empty());
  // GitHub is configured but not among the providers the page shows, so it is left out. The result
  // holds ids, with google first although the snapshot lists microsoft first.
  s.Providers = {{"microsoft", "Microsoft"}, {"google", "Google"}, {"github", "GitHub"}};
  EXPECT_EQ(shownProviders(s), (std::vector<std::string>{"google", "microsoft"}));
  // Takes the display name, not the id that shownProviders() returns.
  EXPECT_EQ(waitingText("Google"), "Finish signing in with Google in your browser.");
}

}  // namespace
}  // namespace qlm::ui
