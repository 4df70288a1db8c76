// The welcome page, shown instead of the sidebar while no account is
// signed in: the program in one sentence, then signing in with a provider
// in the browser (for the providers the core offers) or by e-mail with a
// code or a password, and the waiting view while a browser sign-in runs.
// The steps live in welcome_view's SignInFlow; this page draws them and
// runs the core's operations on workers. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "app/linux/async.h"
#include "app/linux/compat.h"
#include "app/linux/page.h"
#include "app/linux/welcome_view.h"

namespace qlm::ui {

class Window;

class WelcomePage : public Page {
 public:
  explicit WelcomePage(Window& w);
  ~WelcomePage() override;
  GtkWidget* root() const override { return root_; }
  AdwHeaderBar* header() const override { return header_; }
  void update(const Snapshot& s) override;

  // The main button, or Enter in an entry row.
  void submit();
  // "Send a new code", "Forgot password?" and "Back".
  void sendNewCode();
  void forgotPassword();
  void goBack();
  // A provider button: starts a browser sign-in.
  void signIn(const std::string& provider);

  // For tests.
  const SignInFlow& flow() const { return flow_; }
  GtkStack* pages() const { return pages_; }
  GtkWidget* widget(const std::string& name) const;

 private:
  GtkWidget* buildChoice();
  GtkWidget* buildForm();
  GtkWidget* buildWaiting();
  void toStep(SignInStep step);
  void showStep();
  void setError(const std::string& text);
  void setBusy(bool busy);
  void run(std::function<Status()> op, std::function<void()> onSuccess);
  void sendCode(const std::string& email, bool reset);
  void signedIn();
  void styleApple(bool dark);
  std::string text(GtkWidget* entry) const;

  Window& w_;
  SignInFlow flow_;
  GtkWidget* root_;
  AdwHeaderBar* header_;
  GtkWidget* back_;
  std::unique_ptr<compat::Banner> removed_;
  GtkStack* pages_;
  GtkWidget* google_ = nullptr;
  GtkWidget* apple_ = nullptr;
  GtkWidget* appleLogo_ = nullptr;  // the Apple button's mark (changes with the colour scheme)
  GtkWidget* microsoft_ = nullptr;
  GtkWidget* withEmail_ = nullptr;
  GtkWidget* unavailable_ = nullptr;
  GtkWidget* choiceErr_ = nullptr;
  GtkWidget* note_ = nullptr;
  GtkWidget* email_ = nullptr;
  GtkWidget* password_ = nullptr;
  GtkWidget* code_ = nullptr;
  GtkWidget* newPassword_ = nullptr;
  GtkWidget* errLabel_ = nullptr;
  GtkWidget* goBtn_ = nullptr;
  GtkWidget* goLabel_ = nullptr;
  GtkWidget* goSpinner_ = nullptr;
  GtkWidget* usePassword_ = nullptr;
  GtkWidget* useCode_ = nullptr;
  GtkWidget* forgot_ = nullptr;
  GtkWidget* resend_ = nullptr;
  GtkWidget* waitingText_ = nullptr;
  std::string lastURL_;
  gulong darkHandler_ = 0;
  Alive alive_;
};

// The example address of the QLM_WELCOME preview.
inline constexpr const char* kPreviewEmail = "you@example.com";

}  // namespace qlm::ui
