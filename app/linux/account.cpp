/*
 * Builds the page's rows once, in the constructor, and then keeps them in step with the core. Data
 * comes in through update, which turns a snapshot into texts with accountView and shows or hides
 * controls by the operations on offer. The user's actions go the other way: an operation is copied
 * out of the window's set, run on a worker with runAsync and answered on the main loop, where a
 * failure raises an alert. The answers are wrapped by alive_.guard, because the page may be gone
 * before they arrive. After account operations the page asks for a refresh, so the new state is
 * drawn from a snapshot.
 */
#include "app/linux/account.h"

#include "app/linux/about.h"
#include "app/linux/autostart.h"
#include "app/linux/compat.h"
#include "app/linux/shell.h"
#include "app/linux/widgets.h"
#include "app/linux/window.h"
#include "core/app/datadir.h"
#include "core/base/text.h"

namespace qlm::ui {

namespace {

constexpr const char* kManageURL = "https://halvex.com/account";

GtkWidget* group(const char* title) {
  GtkWidget* g = adw_preferences_group_new();
  if (title) adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(g), title);
  return g;
}

// The label of a row's subtitle, found among the row's own widgets.
GtkWidget* subtitleLabel(GtkWidget* w) {
  // Searches depth first and stops at the first label with the "subtitle" class. It relies on how
  // libadwaita builds its rows, so callers must be ready for null.
  if (GTK_IS_LABEL(w) && gtk_widget_has_css_class(w, "subtitle")) return w;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* found = subtitleLabel(c)) return found;
  }
  return nullptr;
}

// The keyboard focus of an entry row sits on a text widget inside it, not on the row, so the
// ancestors of the focused widget are checked too. A widget that is not in a window has no root
// and counts as not focused.
bool focusWithin(GtkWidget* w) {
  GtkRoot* root = gtk_widget_get_root(w);
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  return focus && (focus == w || gtk_widget_is_ancestor(focus, w));
}

}  // namespace

AccountPage::AccountPage(Window& w) : w_(w) {
  header_ = ADW_HEADER_BAR(adw_header_bar_new());
  GtkWidget* page = adw_preferences_page_new();
  auto add = [page](GtkWidget* g) { adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(g)); };

  GtkWidget* first = group(nullptr);
  who_ = actionRow("Signed in", "");
  avatar_ = adw_avatar_new(40, "", TRUE);
  adw_action_row_add_prefix(ADW_ACTION_ROW(who_), avatar_);
  signOut_ = textButton("Sign out");
  connect(signOut_, "clicked", [this](GtkButton*) { signOut(); });
  adw_action_row_add_suffix(ADW_ACTION_ROW(who_), signOut_);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(first), who_);
  add(first);

  GtkWidget* computer = group("This computer");
  name_ = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(name_), "Name");
  adw_entry_row_set_show_apply_button(ADW_ENTRY_ROW(name_), TRUE);
  connect(name_, "apply", [this](AdwEntryRow*) { rename(); });
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(computer), name_);
  // A switch row: the switch as the row's activatable suffix.
  GtkWidget* startRow = actionRow("Start at login", "Folders only sync while Quillmoor is running.");
  autostartSpinner_ = gtk_spinner_new();
  gtk_widget_set_visible(autostartSpinner_, FALSE);
  adw_action_row_add_suffix(ADW_ACTION_ROW(startRow), autostartSpinner_);
  autostart_ = gtk_switch_new();
  gtk_widget_set_valign(autostart_, GTK_ALIGN_CENTER);
  adw_action_row_add_suffix(ADW_ACTION_ROW(startRow), autostart_);
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(startRow), autostart_);
  // The first value is set before the handler is connected and with settingAS_ raised, so building
  // the page does not itself start a change of the autostart setting.
  settingAS_ = true;
  gtk_switch_set_active(GTK_SWITCH(autostart_), autostartEnabled(w_.app().prefs));
  settingAS_ = false;
  // notify::active fires for changes made by the code as well as by the user. The flag lets only
  // the user's through to setAutostart.
  connect(autostart_, "notify::active", [this](GtkSwitch* sw, GParamSpec*) {
    if (!settingAS_) setAutostart(gtk_switch_get_active(sw));
  });
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(computer), startRow);
  add(computer);

  GtkWidget* connection = group("Connection");
  net_ = adw_expander_row_new();
  // The title is taken as plain text, so a character such as & needs no escaping.
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(net_), FALSE);
  adw_expander_row_set_subtitle(ADW_EXPANDER_ROW(net_), "How this computer can be reached");
  adw_expander_row_add_prefix(ADW_EXPANDER_ROW(net_), gtk_image_new_from_icon_name("network-wired-symbolic"));
  // propertyRow adds each row to net_, so net_ must exist by now, and the order of these calls is
  // the order on screen.
  netService_ = propertyRow("Service");
  netNat_ = propertyRow("Router");
  netMap_ = propertyRow("Port mapping");
  netPorts_ = propertyRow("Ports");
  netID_ = propertyRow("Computer ID");
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(connection), net_);
  add(connection);

  GtkWidget* manageGroup = group(nullptr);
  GtkWidget* manage = actionRow("Manage account", "");
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(manage), TRUE);
  adw_action_row_add_suffix(ADW_ACTION_ROW(manage), gtk_image_new_from_icon_name("adw-external-link-symbolic"));
  connect(manage, "activated", [this](AdwActionRow*) { openURI(parent(), kManageURL); });
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(manageGroup), manage);
  add(manageGroup);

  yourAccount_ = group("Your account");
  GtkWidget* del = actionRow("Delete account",
                             "Erases everything the Quillmoor service keeps for this account. Files on your computers "
                             "stay where they are.");
  // 0 lifts the limit on lines, so the whole warning is shown however narrow the window is.
  adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(del), 0);
  deleteSpinner_ = gtk_spinner_new();
  gtk_widget_set_visible(deleteSpinner_, FALSE);
  adw_action_row_add_suffix(ADW_ACTION_ROW(del), deleteSpinner_);
  deleteBtn_ = textButton("Delete…");
  connect(deleteBtn_, "clicked", [this](GtkButton*) { deleteAccount(); });
  adw_action_row_add_suffix(ADW_ACTION_ROW(del), deleteBtn_);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(yourAccount_), del);
  add(yourAccount_);

  GtkWidget* footerGroup = group(nullptr);
  GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(footer, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(footer), label(strf("Quillmoor %s", kAppVersion), {"dim-label", "caption"}));
  gtk_box_append(GTK_BOX(footer), label("·", {"dim-label", "caption"}));
  GtkWidget* privacy = gtk_link_button_new_with_label(kPrivacyURL, "Privacy policy");
  gtk_widget_add_css_class(privacy, "caption");
  gtk_box_append(GTK_BOX(footer), privacy);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(footerGroup), footer);
  add(footerGroup);

  root_ = compat::newToolbarView(page);
  compat::toolbarAddTop(root_, GTK_WIDGET(header_));
}

GtkWidget* AccountPage::parent() const { return GTK_WIDGET(w_.window()); }

// Makes a title and value row inside the net_ expander. The "property" class is libadwaita's style
// that stresses the subtitle, which is where update writes the value.
GtkWidget* AccountPage::propertyRow(const char* title) {
  GtkWidget* row = actionRow(title, "");
  gtk_widget_add_css_class(row, "property");
  // The value can be selected and copied (the computer ID, above all).
  if (GtkWidget* sub = subtitleLabel(row)) gtk_label_set_selectable(GTK_LABEL(sub), TRUE);
  adw_expander_row_add_row(ADW_EXPANDER_ROW(net_), row);
  return row;
}

// Looks a widget up by a fixed name and gives null for a name not listed. A new control needs its
// own line here before it can be found.
GtkWidget* AccountPage::widget(const std::string& name) const {
  if (name == "who") return who_;
  if (name == "avatar") return avatar_;
  if (name == "sign-out") return signOut_;
  if (name == "name") return name_;
  if (name == "autostart") return autostart_;
  if (name == "autostart-spinner") return autostartSpinner_;
  if (name == "net") return net_;
  if (name == "service") return netService_;
  if (name == "router") return netNat_;
  if (name == "port-mapping") return netMap_;
  if (name == "ports") return netPorts_;
  if (name == "computer-id") return netID_;
  if (name == "your-account") return yourAccount_;
  if (name == "delete") return deleteBtn_;
  if (name == "delete-spinner") return deleteSpinner_;
  return nullptr;
}

// An empty function means the core lacks that operation. Running this on each update keeps the
// controls matched to the current set. The whole "Your account" group goes when deleting is not
// offered, since the delete row is all it holds.
void AccountPage::showOps() {
  const AccountOps& ops = w_.ops();
  gtk_widget_set_visible(signOut_, static_cast<bool>(ops.signOut));
  gtk_widget_set_visible(yourAccount_, static_cast<bool>(ops.deleteAccount));
  // Without a rename the name is shown, not offered for editing.
  bool canRename = static_cast<bool>(ops.renameDevice);
  gtk_editable_set_editable(GTK_EDITABLE(name_), canRename);
  adw_entry_row_set_show_apply_button(ADW_ENTRY_ROW(name_), canRename);
}

// The name is handled in two steps, and take comes first, so savedName_ follows the core even
// while the entry has focus. If "Desk" arrives while the user is typing, it is remembered but the
// entry is left alone; should the rename then fail, "Desk" is what rename puts back. A snapshot
// that repeats the remembered name does not touch the entry.
void AccountPage::update(const Snapshot& s) {
  showOps();
  AccountView v = accountView(s);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(who_), v.who.c_str());
  adw_avatar_set_text(ADW_AVATAR(avatar_), v.who.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(who_), v.provider.c_str());

  // A new name from the core, unless the user is typing one.
  if (savedName_.take(s.DeviceName) && !focusWithin(name_)) {
    gtk_editable_set_text(GTK_EDITABLE(name_), s.DeviceName.c_str());
  }

  adw_action_row_set_subtitle(ADW_ACTION_ROW(netService_), v.service.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(netNat_), v.router.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(netMap_), v.portMap.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(netPorts_), v.ports.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(netID_), v.deviceId.c_str());
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(net_), v.netTitle.c_str());
}

void AccountPage::rename() {
  // A copy of the function, so the worker does not depend on the window's set. The entry is read
  // here, before the worker starts, because GTK widgets may only be used on the main thread.
  auto op = w_.ops().renameDevice;
  if (!op) return;
  std::string name = trimSpace(gtk_editable_get_text(GTK_EDITABLE(name_)));
  runAsync([op, name] { return op(name); }, alive_.guard([this](Status st) {
    if (!st) {
      alert(parent(), "Name not changed", st.error().message());
      // Goes back to the last name the core reported, dropping the text that was refused.
      gtk_editable_set_text(GTK_EDITABLE(name_), savedName_.saved().c_str());
      return;
    }
    w_.toast("Name saved");
    w_.app().st->refresh();
  }));
}

// The work is split by thread: changeAutostart runs on the worker and touches no preferences,
// while recordAutostart writes them on the main loop after a success. That record matters in a
// sandbox, where autostartEnabled answers from the preferences alone.
void AccountPage::setAutostart(bool on) {
  // Busy until the answer: no second change can start meanwhile.
  gtk_widget_set_sensitive(autostart_, FALSE);
  gtk_widget_set_visible(autostartSpinner_, TRUE);
  gtk_spinner_start(GTK_SPINNER(autostartSpinner_));
  runAsync([on] { return changeAutostart(on); }, alive_.guard([this, on](Status st) {
    gtk_spinner_stop(GTK_SPINNER(autostartSpinner_));
    gtk_widget_set_visible(autostartSpinner_, FALSE);
    gtk_widget_set_sensitive(autostart_, TRUE);
    if (!st) {
      // Puts the switch back: a failed change to on sets it to off. Without the flag this would
      // look like a user's click and start a second change in the opposite direction.
      settingAS_ = true;
      gtk_switch_set_active(GTK_SWITCH(autostart_), !on);
      settingAS_ = false;
      alert(parent(), "Setting not changed", st.error().message());
      return;
    }
    recordAutostart(w_.app().prefs, on);
  }));
}

// Returns the question at once; the sign-out starts only when it is confirmed. There are two
// guards because there are two waits, one for the user's answer and one for the worker, and the
// page can go away during either.
AdwMessageDialog* AccountPage::signOut() {
  auto op = w_.ops().signOut;
  if (!op) return nullptr;
  return confirm(parent(), "Sign out?",
                 "This computer is removed from your account and stops syncing. Your folders and files stay where "
                 "they are.",
                 "Sign out", true, alive_.guard([this, op] {
                   runAsync(op, alive_.guard([this](Status st) {
                     if (!st) alert(parent(), "Not signed out", st.error().message());
                     // Runs after a failure too, so the page shows the state the core is really
                     // in.
                     w_.app().st->refresh();
                   }));
                 }));
}

// Follows the same two waits as signOut, but also marks the page as busy once the user has
// confirmed. Null means that the operation is not offered and no question was shown.
AdwMessageDialog* AccountPage::deleteAccount() {
  auto op = w_.ops().deleteAccount;
  if (!op) return nullptr;
  return confirm(parent(), "Delete your account?",
                 "The Quillmoor service erases this account and its list of computers. Every computer on the "
                 "account stops syncing and is signed out. Files in your synced folders stay on each computer. "
                 "This cannot be undone.",
                 "Delete account", true, alive_.guard([this, op] {
                   // The button stays off until the worker answers, so a second deletion cannot be
                   // started from it meanwhile.
                   gtk_widget_set_sensitive(deleteBtn_, FALSE);
                   gtk_widget_set_visible(deleteSpinner_, TRUE);
                   gtk_spinner_start(GTK_SPINNER(deleteSpinner_));
                   runAsync(op, alive_.guard([this](Status st) {
                     // The controls are restored before the result is looked at, so they come back
                     // after success and failure alike.
                     gtk_widget_set_sensitive(deleteBtn_, TRUE);
                     gtk_spinner_stop(GTK_SPINNER(deleteSpinner_));
                     gtk_widget_set_visible(deleteSpinner_, FALSE);
                     if (!st) alert(parent(), "Account not deleted", st.error().message());
                     w_.app().st->refresh();
                   }));
                 }));
}

}  // namespace qlm::ui
