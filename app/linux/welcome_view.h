// The sign-in steps of the welcome page, without GTK: which step shows,
// what each step's form holds, what the main button does with what was
// typed, where "Back" leads, and what a snapshot changes. Pure.
//
// Steps and their moves:
//   choice (0)   -> address (1)   "Continue with email", "Use a code instead"
//   choice (0)   -> password (3)  "Use a password instead" (from step 1)
//   address (1)  -> code (2)      a code was sent (reset off)
//   password (3) -> code (2)      "Forgot password?" sent a code (reset on)
//   code (2)     -> address (1)   "Back" without reset; -> password (3) with it
//   any          -> choice (0)    "Back" from 1 or 3, a successful sign-in,
//                                 a new browser sign-in error
#pragma once

#include <string>
#include <vector>

#include "core/app/snapshot.h"

namespace qlm::ui {

enum class SignInStep { Choice = 0, Address = 1, Code = 2, Password = 3 };

// The e-mail form (and the stack around it) for one state.
struct SignInForm {
  const char* child = "choice";  // "choice", "email" or "waiting"
  bool back = false;
  bool emailRow = false, passwordRow = false, codeRow = false, newPasswordRow = false;
  std::string note;  // shown when not empty
  const char* goLabel = "Sign in";
  bool usePassword = false, sendNewCode = false, forgot = false, useCode = false;
};

// What the main button (or Enter) asks for.
struct SignInRequest {
  enum Kind { None, Invalid, SendCode, SignIn } kind = None;
  std::string error;  // Invalid: the sentence to show under the form
  std::string email;
  std::string code;      // SignIn: "" with a password
  std::string password;  // SignIn: the password, or the new one when resetting
  bool reset = false;    // SendCode: the code is for a new password
};

// What the user typed, as the entry rows hold it.
struct SignInFields {
  std::string email;
  std::string password;
  std::string code;
  std::string newPassword;
};

class SignInFlow {
 public:
  SignInStep step() const { return step_; }
  bool reset() const { return reset_; }
  const std::string& sentTo() const { return sentTo_; }
  bool busy() const { return busy_; }
  void setBusy(bool busy) { busy_ = busy; }

  // The form for the current step; `waiting` while a browser sign-in runs.
  SignInForm form(bool waiting) const;

  // Moves to `step`. The caller empties the code and new password unless
  // the step is Code, and the password unless it is Password.
  void toStep(SignInStep step);
  // "Continue with email" and "Use a code instead": the address step.
  void useCode();
  // "Use a password instead".
  void usePassword();
  // "Back".
  void back();
  // A code was sent to `email`: the code step, for a new password when
  // `reset`.
  void codeSent(const std::string& email, bool reset);
  // Signed in: back to the first step for a later sign-out.
  void signedIn();

  // The main button with `f`; None while busy.
  SignInRequest submit(const SignInFields& f) const;
  // "Forgot password?" with the address typed; None while busy.
  SignInRequest forgotPassword(const std::string& emailText) const;

  // A snapshot's browser sign-in error: true when it is new and is to be
  // shown now (the flow is then back at the first step). The error stays in
  // every snapshot until the next attempt, so the same text is shown once.
  bool takeSignInError(const std::string& error);
  // A browser sign-in is under way: the error of a later failure is shown
  // even when its text equals the last one.
  void signInStarted();

  // The QLM_WELCOME preview: "email", "code", "reset", "password", or
  // anything else for the first step.
  void preview(const char* which, const std::string& exampleEmail);

 private:
  SignInStep step_ = SignInStep::Choice;
  bool reset_ = false;
  std::string sentTo_;
  bool busy_ = false;
  std::string shownErr_;
};

// The provider buttons shown for a snapshot: "google", "apple" and
// "microsoft", in that order, for those it lists.
std::vector<std::string> shownProviders(const Snapshot& s);

// The text beside the spinner while a browser sign-in runs.
std::string waitingText(const std::string& provider);

}  // namespace qlm::ui
