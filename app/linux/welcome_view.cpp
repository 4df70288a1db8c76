/*
 * Decides the sign-in steps from step_, reset_ and sentTo_ alone, so they can be followed without
 * widgets. form() derives what is visible, submit() and forgotPassword() are const and only
 * describe a request, and the state moves when the caller reports the outcome through codeSent()
 * or signedIn(). Browser errors take a side path through shownErr_, which signInStarted() clears.
 */
#include "app/linux/welcome_view.h"

#include "core/base/text.h"

namespace qlm::ui {

namespace {
const char* kEnterEmail = "Enter your email address.";

// Counts code points, not bytes: "12345é" is seven bytes long but counts as 6.
size_t characters(const std::string& s) {
  size_t n = 0;
  // decodeUtf8 moves i past the character it reads, so the loop header advances only the count.
  for (size_t i = 0; i < s.size(); ++n) decodeUtf8(s, i);
  return n;
}
}  // namespace

SignInForm SignInFlow::form(bool waiting) const {
  SignInForm f;
  // The numbers below are the enum's values: 0 choice, 1 address, 2 code, 3 password.
  const int step = static_cast<int>(step_);
  // A browser sign-in under way keeps its own view whatever the step.
  f.child = waiting ? "waiting" : (step == 0 ? "choice" : "email");
  f.back = !waiting && step != 0;
  // Hidden at the code step, where the address is fixed to the one the code went to.
  f.emailRow = step != 2;
  f.passwordRow = step == 3;
  f.codeRow = step == 2;
  f.newPasswordRow = step == 2 && reset_;
  if (step == 2) f.note = "We've sent a 6-digit code to " + sentTo_ + ". It works for 15 minutes.";
  f.goLabel = step == 1 ? "Send code" : "Sign in";
  f.usePassword = step == 1;
  f.sendNewCode = step == 2;
  f.forgot = step == 3;
  f.useCode = step == 3;
  return f;
}

void SignInFlow::toStep(SignInStep step) { step_ = step; }

void SignInFlow::useCode() {
  reset_ = false;
  toStep(SignInStep::Address);
}

void SignInFlow::usePassword() {
  reset_ = false;
  toStep(SignInStep::Password);
}

void SignInFlow::back() {
  if (step_ == SignInStep::Code) {
    // reset_ tells which step asked for the code, so it is read here before it is cleared below.
    toStep(reset_ ? SignInStep::Password : SignInStep::Address);
  } else {
    toStep(SignInStep::Choice);
  }
  reset_ = false;
}

void SignInFlow::codeSent(const std::string& email, bool reset) {
  sentTo_ = email;
  reset_ = reset;
  toStep(SignInStep::Code);
}

void SignInFlow::signedIn() {
  reset_ = false;
  toStep(SignInStep::Choice);
}

// Changes no state, so an invalid or failed attempt can simply be repeated.
SignInRequest SignInFlow::submit(const SignInFields& f) const {
  SignInRequest r;
  if (busy_) return r;
  std::string email = trimSpace(f.email);
  auto invalid = [&r](const char* text) {
    r.kind = SignInRequest::Invalid;
    r.error = text;
    return r;
  };
  switch (step_) {
    case SignInStep::Choice:
      return r;
    case SignInStep::Address:
      if (email.empty()) return invalid(kEnterEmail);
      r.kind = SignInRequest::SendCode;
      r.email = email;
      return r;
    case SignInStep::Code: {
      // Only the length is checked; the service judges the rest.
      std::string code = trimSpace(f.code);
      // Spaces around a pasted code are trimmed first, so " 123456 " passes and "12345" does not.
      if (characters(code) != 6) return invalid("Enter the 6-digit code from the email.");
      if (reset_ && f.newPassword.empty()) return invalid("Enter a new password.");
      r.kind = SignInRequest::SignIn;
      // Uses the stored address, not the typed one, so code and address belong together.
      r.email = sentTo_;
      r.code = code;
      r.password = reset_ ? f.newPassword : "";
      return r;
    }
    case SignInStep::Password:
      if (email.empty()) return invalid(kEnterEmail);
      if (f.password.empty()) return invalid("Enter your password.");  // passwords are not trimmed
      r.kind = SignInRequest::SignIn;
      r.email = email;
      r.password = f.password;
      return r;
  }
  return r;
}

SignInRequest SignInFlow::forgotPassword(const std::string& emailText) const {
  SignInRequest r;
  if (busy_) return r;
  std::string email = trimSpace(emailText);
  if (email.empty()) {
    r.kind = SignInRequest::Invalid;
    r.error = kEnterEmail;
    return r;
  }
  r.kind = SignInRequest::SendCode;
  r.email = email;
  r.reset = true;
  return r;
}

bool SignInFlow::takeSignInError(const std::string& error) {
  // The text "denied" in three snapshots running gives true, false, false; after signInStarted()
  // it gives true again.
  if (error.empty() || error == shownErr_) return false;
  shownErr_ = error;
  toStep(SignInStep::Choice);
  return true;
}

void SignInFlow::signInStarted() { shownErr_.clear(); }

void SignInFlow::preview(const char* which, const std::string& exampleEmail) {
  std::string w = which ? which : "";
  if (w == "email") {
    toStep(SignInStep::Address);
  } else if (w == "code" || w == "reset") {
    codeSent(exampleEmail, w == "reset");
  } else if (w == "password") {
    toStep(SignInStep::Password);
  } else {
    toStep(SignInStep::Choice);
  }
}

std::vector<std::string> shownProviders(const Snapshot& s) {
  std::vector<std::string> out;
  // The outer loop fixes the order whatever the snapshot's own, and the break keeps a provider
  // listed twice from appearing twice.
  for (const char* id : {"google", "apple", "microsoft"}) {
    for (const ProviderInfo& p : s.Providers) {
      if (p.ID == id) {
        out.push_back(id);
        break;
      }
    }
  }
  return out;
}

std::string waitingText(const std::string& provider) {
  return "Finish signing in with " + provider + " in your browser.";
}

}  // namespace qlm::ui
