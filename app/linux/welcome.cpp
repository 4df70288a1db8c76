/*
 * Builds the sign-in page as a stack of three children (choice, form, waiting) and turns clicks
 * into calls on the window's ops. On the e-mail path flow_ decides what a click means, run()
 * carries out the op, and toStep then empties fields, redraws through showStep and clears the
 * error. The browser path is separate: signIn starts it and opens the URL, while update, fed by
 * snapshots, enters and leaves the waiting view. The visible stack child is therefore state of its
 * own beside flow_'s step, and showStep reads it back before redrawing. The constructor builds all
 * three children first, because styling and showing use the widgets they create.
 */
#include "app/linux/welcome.h"

#include <algorithm>
#include <cstdlib>

#include "app/linux/shell.h"
#include "app/linux/widgets.h"
#include "app/linux/window.h"
#include "core/app/datadir.h"

namespace qlm::ui {

namespace {

GtkWidget* spaced(GtkWidget* w, int top) {
  gtk_widget_set_margin_top(w, top);
  return w;
}

// Wrapping alone leaves the lines of a label left-aligned against each other, so the justification
// is set as well.
GtkWidget* centredWrap(const std::string& text, Classes classes) {
  GtkWidget* l = wrapLabel(text, classes);
  gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_CENTER);
  return l;
}

// Shows the PNG `bytes` in `image` (nothing when they do not decode).
void setPngMark(GtkWidget* image, const std::string& bytes) {
  // g_bytes_new copies the data, so the texture does not depend on how long the caller's string
  // lives.
  GBytes* b = g_bytes_new(bytes.data(), bytes.size());
  // Empty input skips the decoder. Bytes that do not decode also give null here, as the error is
  // not asked for.
  GdkTexture* t = bytes.empty() ? nullptr : gdk_texture_new_from_bytes(b, nullptr);
  g_bytes_unref(b);
  // A null paintable clears the image, so an earlier mark does not linger. The image takes its own
  // reference, which is why ours is dropped next.
  gtk_image_set_from_paintable(GTK_IMAGE(image), t ? GDK_PAINTABLE(t) : nullptr);
  if (t) g_object_unref(t);
}

// A provider mark: an image of 18 pixels, vertically centred.
GtkWidget* pngMark(const std::string& bytes) {
  GtkWidget* image = gtk_image_new();
  gtk_image_set_pixel_size(GTK_IMAGE(image), 18);
  gtk_widget_set_valign(image, GTK_ALIGN_CENTER);
  setPngMark(image, bytes);
  return image;
}

// A wide sign-in button: an optional picture and the label, centred.
GtkWidget* providerButton(const std::string& text, GtkWidget* picture) {
  // The button gets a box as its child instead of a plain label, so picture and text stay together
  // in the middle however wide the button grows. A null picture gives a text-only button.
  GtkWidget* b = gtk_button_new();
  gtk_widget_add_css_class(b, "provider");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  if (picture) gtk_box_append(GTK_BOX(box), picture);
  gtk_box_append(GTK_BOX(box), gtk_label_new(text.c_str()));
  gtk_button_set_child(GTK_BUTTON(b), box);
  // Screen readers name a button with a child of its own by this label.
  gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, text.c_str(), -1);
  return b;
}

// The bytes of a built-in provider mark ("google", "microsoft",
// "apple-light", "apple-dark"); empty when missing.
std::string markBytes(const char* name) {
  // "google" becomes /app/quillmoor/QuillmoorPlus/marks/google.png among the resources compiled
  // into the program.
  std::string path = std::string("/app/quillmoor/QuillmoorPlus/marks/") + name + ".png";
  GBytes* b = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!b) return "";
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(b, &n));
  // Copied by length, since PNG data contains zero bytes that would end a C string early.
  std::string out(data, n);
  g_bytes_unref(b);
  return out;
}

GtkWidget* linkButton(const char* text) {
  GtkWidget* b = gtk_button_new_with_label(text);
  gtk_widget_add_css_class(b, "flat");
  // Expanding makes the links that are visible share the full width of their row.
  gtk_widget_set_hexpand(b, TRUE);
  return b;
}

}  // namespace

// Order matters here: the build methods create the widgets that styleApple, the preview and
// showStep then touch without null checks.
WelcomePage::WelcomePage(Window& w) : w_(w) {
  header_ = ADW_HEADER_BAR(adw_header_bar_new());
  compat::headerHideTitle(header_);
  back_ = iconButton("go-previous-symbolic", "Back");
  connect(back_, "clicked", [this](GtkButton*) { goBack(); });
  adw_header_bar_pack_start(header_, back_);
  removed_ = std::make_unique<compat::Banner>(
      "This computer was removed from your account. Sign in again to sync with your other computers.");

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_bottom(box, 24);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name(kAppId);
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 72);
  gtk_widget_add_css_class(icon, "icon-dropshadow");
  gtk_box_append(GTK_BOX(box), icon);
  gtk_box_append(GTK_BOX(box), spaced(label("Quillmoor", {"title-1"}), 14));
  gtk_box_append(GTK_BOX(box), spaced(centredWrap("Keeps the folders you choose the same on your computers. Files go "
                                                  "straight from one computer to the next.",
                                                  {"dim-label"}),
                                      10));
  gtk_box_append(GTK_BOX(box), spaced(centredWrap("Sign in to your Halvex account", {"title-4"}), 28));
  gtk_box_append(GTK_BOX(box), spaced(centredWrap("One account for every Halvex app.", {"dim-label"}), 6));

  pages_ = GTK_STACK(gtk_stack_new());
  gtk_stack_set_transition_type(pages_, GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  // Without homogeneous sizes the stack takes the size of the child on show, and interpolation
  // animates the change, so the short choice page does not reserve room for the form.
  gtk_stack_set_hhomogeneous(pages_, FALSE);
  gtk_stack_set_vhomogeneous(pages_, FALSE);
  gtk_stack_set_interpolate_size(pages_, TRUE);
  gtk_stack_add_named(pages_, buildChoice(), "choice");
  gtk_stack_add_named(pages_, buildForm(), "email");
  gtk_stack_add_named(pages_, buildWaiting(), "waiting");
  gtk_box_append(GTK_BOX(box), spaced(GTK_WIDGET(pages_), 20));

  GtkWidget* clamp = adw_clamp_new();
  // The content fills the width up to 300, then grows more slowly than the window until it stops
  // at 380.
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 380);
  adw_clamp_set_tightening_threshold(ADW_CLAMP(clamp), 300);
  adw_clamp_set_child(ADW_CLAMP(clamp), box);
  GtkWidget* scroller = gtk_scrolled_window_new();
  // Never scrolling sideways makes the labels wrap to the width; only a window that is too low
  // gets a scroll bar.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), clamp);

  root_ = compat::newToolbarView(scroller);
  compat::toolbarAddTop(root_, GTK_WIDGET(header_));
  compat::toolbarAddTop(root_, removed_->widget());

  AdwStyleManager* style = adw_style_manager_get_default();
  // The notify signal fires on changes only, so the current scheme has to be applied once by hand.
  styleApple(adw_style_manager_get_dark(style));
  darkHandler_ = connect(style, "notify::dark",
                         [this](AdwStyleManager* m, GParamSpec*) { styleApple(adw_style_manager_get_dark(m)); });

  // An unset variable gives null, which the flow takes as the first step. With "code" the flow
  // acts as if a code had gone to the example address, so the note can name it.
  flow_.preview(std::getenv("QLM_WELCOME"), kPreviewEmail);
  // The code step hides this row, but "Back" from there reveals it, so it is filled for each
  // preview step beyond the first.
  if (flow_.step() != SignInStep::Choice) gtk_editable_set_text(GTK_EDITABLE(email_), kPreviewEmail);
  showStep();
}

WelcomePage::~WelcomePage() {
  // The style manager lives on; its handler must not call a page that is gone.
  g_signal_handler_disconnect(adw_style_manager_get_default(), darkHandler_);
}

GtkWidget* WelcomePage::buildChoice() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  google_ = providerButton("Continue with Google", pngMark(markBytes("google")));
  appleLogo_ = pngMark(markBytes("apple-light"));
  apple_ = providerButton("Continue with Apple", appleLogo_);
  gtk_widget_add_css_class(apple_, "apple");
  microsoft_ = providerButton("Continue with Microsoft", pngMark(markBytes("microsoft")));
  GtkWidget* mail = gtk_image_new_from_icon_name("mail-unread-symbolic");
  gtk_image_set_pixel_size(GTK_IMAGE(mail), 16);
  withEmail_ = providerButton("Continue with email", mail);
  connect(google_, "clicked", [this](GtkButton*) { signIn("google"); });
  connect(apple_, "clicked", [this](GtkButton*) { signIn("apple"); });
  connect(microsoft_, "clicked", [this](GtkButton*) { signIn("microsoft"); });
  connect(withEmail_, "clicked", [this](GtkButton*) {
    // useCode also switches reset off in the flow. The page's own toStep must still follow,
    // because it empties the fields and redraws; focus comes last, once the form is on show.
    flow_.useCode();
    toStep(SignInStep::Address);
    gtk_widget_grab_focus(email_);
  });
  // Said instead of the buttons when the core offers no way to sign in.
  unavailable_ = centredWrap("Signing in is not part of this version of Quillmoor yet.", {"dim-label"});
  // The choice page has its own error label because the form's one sits on another stack child and
  // would not be seen from here.
  choiceErr_ = centredWrap("", {"error"});
  gtk_widget_set_visible(choiceErr_, FALSE);
  // The order of this list is the order on the page. update decides later which of the buttons and
  // the unavailable text are visible.
  for (GtkWidget* w : {google_, apple_, microsoft_, withEmail_, unavailable_, choiceErr_}) {
    gtk_box_append(GTK_BOX(box), w);
  }
  return box;
}

GtkWidget* WelcomePage::buildForm() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  note_ = wrapLabel("");
  gtk_label_set_xalign(GTK_LABEL(note_), 0);
  gtk_box_append(GTK_BOX(box), note_);

  GtkWidget* list = gtk_list_box_new();
  gtk_widget_add_css_class(list, "boxed-list");
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  email_ = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(email_), "Email address");
  adw_entry_row_set_input_purpose(ADW_ENTRY_ROW(email_), GTK_INPUT_PURPOSE_EMAIL);
  password_ = adw_password_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(password_), "Password");
  code_ = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(code_), "6-digit code");
  adw_entry_row_set_input_purpose(ADW_ENTRY_ROW(code_), GTK_INPUT_PURPOSE_DIGITS);
  newPassword_ = adw_password_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(newPassword_), "New password");
  // All four rows exist for the life of the page and showStep hides those a step does not use.
  // Enter in one of them goes the same way as the main button, so the flow's step, not the row,
  // decides what is sent.
  for (GtkWidget* row : {email_, password_, code_, newPassword_}) {
    gtk_list_box_append(GTK_LIST_BOX(list), row);
    connect(row, "entry-activated", [this](AdwEntryRow*) { submit(); });
  }
  gtk_box_append(GTK_BOX(box), list);

  errLabel_ = wrapLabel("", {"error"});
  gtk_label_set_xalign(GTK_LABEL(errLabel_), 0);
  gtk_widget_set_visible(errLabel_, FALSE);
  gtk_box_append(GTK_BOX(box), errLabel_);

  goBtn_ = gtk_button_new();
  gtk_widget_add_css_class(goBtn_, "suggested-action");
  gtk_widget_add_css_class(goBtn_, "welcome-go");
  // Spinner and label share a box inside the button, so the spinner can appear beside the text
  // while an operation runs.
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(inner, GTK_ALIGN_CENTER);
  goSpinner_ = gtk_spinner_new();
  gtk_widget_set_visible(goSpinner_, FALSE);
  goLabel_ = gtk_label_new("Sign in");
  gtk_box_append(GTK_BOX(inner), goSpinner_);
  gtk_box_append(GTK_BOX(inner), goLabel_);
  gtk_button_set_child(GTK_BUTTON(goBtn_), inner);
  connect(goBtn_, "clicked", [this](GtkButton*) { submit(); });
  gtk_box_append(GTK_BOX(box), goBtn_);

  GtkWidget* links = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  usePassword_ = linkButton("Use a password instead");
  resend_ = linkButton("Send a new code");
  forgot_ = linkButton("Forgot password?");
  useCode_ = linkButton("Use a code instead");
  // At most two links show at once: step 1 has the password link, step 2 the new code link, step 3
  // the last two.
  for (GtkWidget* b : {usePassword_, resend_, forgot_, useCode_}) gtk_box_append(GTK_BOX(links), b);
  connect(usePassword_, "clicked", [this](GtkButton*) {
    flow_.usePassword();
    toStep(SignInStep::Password);
    gtk_widget_grab_focus(password_);
  });
  connect(useCode_, "clicked", [this](GtkButton*) {
    flow_.useCode();
    toStep(SignInStep::Address);
    gtk_widget_grab_focus(email_);
  });
  connect(resend_, "clicked", [this](GtkButton*) { sendNewCode(); });
  connect(forgot_, "clicked", [this](GtkButton*) { forgotPassword(); });
  gtk_box_append(GTK_BOX(box), links);
  return box;
}

GtkWidget* WelcomePage::buildWaiting() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_widget_set_size_request(spinner, 32, 32);
  // This spinner runs from the start; it is seen only while the stack shows the waiting child.
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_box_append(GTK_BOX(box), spinner);
  gtk_box_append(GTK_BOX(box), label("Signing in…", {"heading"}));
  waitingText_ = centredWrap("", {"dim-label"});
  gtk_box_append(GTK_BOX(box), waitingText_);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
  GtkWidget* again = textButton("Open sign-in page again", {"pill"});
  GtkWidget* cancel = textButton("Cancel", {"pill"});
  connect(again, "clicked", [this](GtkButton*) {
    // lastURL_ is empty until signIn has started a browser sign-in from this page; until then the
    // button does nothing.
    if (!lastURL_.empty()) openURI(GTK_WIDGET(w_.window()), lastURL_);
  });
  // The view is not switched here. update leaves it once a snapshot arrives with SigningIn empty.
  connect(cancel, "clicked", [this](GtkButton*) {
    if (w_.ops().cancelSignIn) w_.ops().cancelSignIn();
    w_.app().st->refresh();
  });
  gtk_box_append(GTK_BOX(row), again);
  gtk_box_append(GTK_BOX(row), cancel);
  gtk_box_append(GTK_BOX(box), spaced(row, 6));
  return box;
}

// Looks up by a fixed name; names not listed here, such as those of the links or the spinner, give
// nullptr.
GtkWidget* WelcomePage::widget(const std::string& name) const {
  if (name == "back") return back_;
  if (name == "email") return email_;
  if (name == "password") return password_;
  if (name == "code") return code_;
  if (name == "new-password") return newPassword_;
  if (name == "error") return errLabel_;
  if (name == "choice-error") return choiceErr_;
  if (name == "go") return goBtn_;
  if (name == "go-label") return goLabel_;
  if (name == "note") return note_;
  if (name == "with-email") return withEmail_;
  if (name == "unavailable") return unavailable_;
  if (name == "apple") return apple_;
  if (name == "google") return google_;
  if (name == "microsoft") return microsoft_;
  if (name == "removed") return removed_->widget();
  if (name == "waiting-text") return waitingText_;
  return nullptr;
}

std::string WelcomePage::text(GtkWidget* entry) const { return gtk_editable_get_text(GTK_EDITABLE(entry)); }

// Moves the flow, then brings the widgets in line. Secrets do not outlive their step: going from
// Password to Code empties the password, while the address stays for the way back. Callers that
// want to show an error must set it afterwards, because the last line clears it.
void WelcomePage::toStep(SignInStep step) {
  flow_.toStep(step);
  if (step != SignInStep::Code) {
    gtk_editable_set_text(GTK_EDITABLE(code_), "");
    gtk_editable_set_text(GTK_EDITABLE(newPassword_), "");
  }
  if (step != SignInStep::Password) gtk_editable_set_text(GTK_EDITABLE(password_), "");
  showStep();
  // Comes after the flow has moved, as setError picks its label by the current step.
  setError("");
}

void WelcomePage::showStep() {
  // The stack itself remembers whether a browser sign-in is on show. Passing that to the flow
  // keeps the waiting view in place when the step changes beneath it; only update leaves it.
  const char* shown = gtk_stack_get_visible_child_name(pages_);
  bool waiting = shown && std::string(shown) == "waiting";
  SignInForm f = flow_.form(waiting);
  gtk_stack_set_visible_child_name(pages_, f.child);
  gtk_widget_set_visible(back_, f.back);
  gtk_widget_set_visible(email_, f.emailRow);
  gtk_widget_set_visible(password_, f.passwordRow);
  gtk_widget_set_visible(code_, f.codeRow);
  gtk_widget_set_visible(newPassword_, f.newPasswordRow);
  gtk_label_set_text(GTK_LABEL(note_), f.note.c_str());
  gtk_widget_set_visible(note_, !f.note.empty());
  gtk_label_set_text(GTK_LABEL(goLabel_), f.goLabel);
  // The button's child is a box, so its spoken name does not follow the label and is updated along
  // with it, for example from "Send code" to "Sign in".
  gtk_accessible_update_property(GTK_ACCESSIBLE(goBtn_), GTK_ACCESSIBLE_PROPERTY_LABEL, f.goLabel, -1);
  gtk_widget_set_visible(usePassword_, f.usePassword);
  gtk_widget_set_visible(resend_, f.sendNewCode);
  gtk_widget_set_visible(forgot_, f.forgot);
  gtk_widget_set_visible(useCode_, f.useCode);
}

// Empties both labels before filling one, so a message from an earlier step cannot remain on the
// other stack child. At the Choice step the text goes under the provider buttons, at the others
// under the form. An empty text hides both.
void WelcomePage::setError(const std::string& text) {
  gtk_label_set_text(GTK_LABEL(errLabel_), "");
  gtk_label_set_text(GTK_LABEL(choiceErr_), "");
  gtk_widget_set_visible(errLabel_, FALSE);
  gtk_widget_set_visible(choiceErr_, FALSE);
  GtkWidget* target = flow_.step() == SignInStep::Choice ? choiceErr_ : errLabel_;
  gtk_label_set_text(GTK_LABEL(target), text.c_str());
  gtk_widget_set_visible(target, !text.empty());
}

void WelcomePage::setBusy(bool busy) {
  flow_.setBusy(busy);
  gtk_widget_set_visible(goSpinner_, busy);
  gtk_spinner_set_spinning(GTK_SPINNER(goSpinner_), busy);
  // The entry rows stay usable, so Enter can still call submit during an operation; the busy flag
  // in the flow makes that call return None.
  for (GtkWidget* w : {goBtn_, usePassword_, resend_, forgot_, useCode_, back_}) gtk_widget_set_sensitive(w, !busy);
}

// The operation runs on a worker, so it must capture copies and leave widgets and flow_ alone; the
// callback is where the page is changed. A failure shows its message and keeps the step and the
// typed text, so the user can try again, and onSuccess is not called.
void WelcomePage::run(std::function<Status()> op, std::function<void()> onSuccess) {
  setBusy(true);
  runAsync(std::move(op), alive_.guard([this, onSuccess = std::move(onSuccess)](Status st) {
    // Busy ends before the outcome is handled, so the controls work again on both paths.
    setBusy(false);
    if (!st) {
      setError(st.error().message());
      return;
    }
    onSuccess();
  }));
}

void WelcomePage::submit() {
  // All four rows are read, hidden ones too; the flow uses only those its step needs. At the code
  // step with reset on, "123456" and a new password give a SignIn request for the address the code
  // went to.
  SignInRequest r = flow_.submit({text(email_), text(password_), text(code_), text(newPassword_)});
  switch (r.kind) {
    case SignInRequest::None:
      return;
    case SignInRequest::Invalid:
      setError(r.error);
      return;
    case SignInRequest::SendCode:
      setError("");
      sendCode(r.email, r.reset);
      return;
    case SignInRequest::SignIn: {
      setError("");
      // Copied out so that the worker holds its own function rather than reaching through w_.
      // update hides the e-mail button unless this operation and emailCode are both set.
      auto op = w_.ops().emailSignIn;
      if (!op) return;
      // The request is copied into the worker as well. Its code is empty when signing in with a
      // password, and both code and password are filled when resetting.
      run([op, r] { return op(r.email, r.code, r.password); }, [this] { signedIn(); });
      return;
    }
  }
}

// Used by the address step and by "Forgot password?". The step changes only after the send
// succeeded, so a refused address leaves the user on the form with the error.
void WelcomePage::sendCode(const std::string& email, bool reset) {
  auto op = w_.ops().emailCode;
  if (!op) return;
  run([op, email] { return op(email); },
      [this, email, reset] {
        // Must precede toStep: the redraw takes the address in the note and the new password row
        // from what is stored here.
        flow_.codeSent(email, reset);
        toStep(SignInStep::Code);
        gtk_widget_grab_focus(code_);
      });
}

void WelcomePage::sendNewCode() {
  // The method is public, so it checks busy itself instead of relying on the greyed link.
  if (flow_.busy()) return;
  setError("");
  auto op = w_.ops().emailCode;
  if (!op) return;
  // The address comes from the flow, since the e-mail row is hidden at this step. Step and reset
  // stay as they are, so codeSent is not needed again.
  std::string to = flow_.sentTo();
  run([op, to] { return op(to); },
      [this] {
        // Only the old code is emptied; a new password already typed remains.
        gtk_editable_set_text(GTK_EDITABLE(code_), "");
        gtk_widget_grab_focus(code_);
        w_.toast("New code sent");
      });
}

void WelcomePage::forgotPassword() {
  if (flow_.busy()) return;
  setError("");
  // The step stays Password until the code is sent. The request has reset on, which later makes
  // the code step ask for a new password too.
  SignInRequest r = flow_.forgotPassword(text(email_));
  if (r.kind == SignInRequest::Invalid) {
    setError(r.error);
    gtk_widget_grab_focus(email_);
  } else if (r.kind == SignInRequest::SendCode) {
    sendCode(r.email, r.reset);
  }
}

void WelcomePage::goBack() {
  flow_.back();
  // The flow has already chosen the step, for example Password when leaving a reset code. Passing
  // it through the page's toStep empties the fields and redraws.
  toStep(flow_.step());
}

void WelcomePage::signedIn() {
  flow_.signedIn();
  // Besides showing the first step, this wipes the password and code that were just used.
  toStep(SignInStep::Choice);
  w_.app().st->refresh();
}

void WelcomePage::signIn(const std::string& provider) {
  // Removes the message of an earlier attempt before a new one starts.
  setError("");
  auto begin = w_.ops().beginSignIn;
  if (!begin) return;
  // Starting returns at once; the browser flow runs inside the core.
  Result<std::string> url = begin(provider);
  if (!url) {
    setError(url.error().message());
    return;
  }
  // Kept for the button that opens the sign-in page again.
  lastURL_ = url.value();
  openURI(GTK_WIDGET(w_.window()), lastURL_);
  // Nothing here switches to the waiting view; update does when a snapshot names a provider in
  // SigningIn.
  w_.app().st->refresh();
}

// Class and picture change together, as either alone could leave the mark in the button's own
// colour. The image widget is kept and only its content swapped.
void WelcomePage::styleApple(bool dark) {
  if (dark) {
    gtk_widget_add_css_class(apple_, "dark");
  } else {
    gtk_widget_remove_css_class(apple_, "dark");
  }
  // White on the black button of a light scheme, black on the white one.
  setPngMark(appleLogo_, markBytes(dark ? "apple-dark" : "apple-light"));
}

void WelcomePage::update(const Snapshot& s) {
  // Providers this page has no button for are already filtered out, so a snapshot listing only
  // such ones counts as offering none.
  std::vector<std::string> shown = shownProviders(s);
  auto offered = [&shown](const char* id) { return std::find(shown.begin(), shown.end(), id) != shown.end(); };
  bool browser = static_cast<bool>(w_.ops().beginSignIn);
  gtk_widget_set_visible(google_, browser && offered("google"));
  gtk_widget_set_visible(apple_, browser && offered("apple"));
  gtk_widget_set_visible(microsoft_, browser && offered("microsoft"));
  // Both are needed, since a code that could be sent but not used would lead nowhere.
  bool email = w_.ops().emailCode && w_.ops().emailSignIn;
  gtk_widget_set_visible(withEmail_, email);
  // Shown when neither way exists: with no e-mail operations and an empty provider list it
  // appears, and either e-mail or one usable provider hides it.
  gtk_widget_set_visible(unavailable_, !email && !(browser && !shown.empty()));
  removed_->setRevealed(s.Removed);

  if (!s.SigningIn.empty()) {
    // Forgets the last error shown, so that the next failure is reported even with the same words.
    flow_.signInStarted();
    gtk_stack_set_visible_child_name(pages_, "waiting");
    std::string t = waitingText(s.SigningIn);
    gtk_label_set_text(GTK_LABEL(waitingText_), t.c_str());
  } else {
    // The only way out of the waiting view. It must run before the toStep below, because showStep
    // would read "waiting" from the stack and keep it.
    gtk_stack_set_visible_child_name(pages_, flow_.step() == SignInStep::Choice ? "choice" : "email");
  }
  gtk_widget_set_visible(back_, s.SigningIn.empty() && flow_.step() != SignInStep::Choice);

  // True just once per new error. toStep then empties the form and clears the error labels, which
  // is why setError comes after it.
  if (flow_.takeSignInError(s.SignInError)) {
    toStep(SignInStep::Choice);
    setError(s.SignInError);
  }
}

}  // namespace qlm::ui
