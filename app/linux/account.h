// The Account page: who is signed in and how, this computer's name, start
// at login, how this computer can be reached (service, router, port mapping, ports,
// computer ID), the account's web page, signing out and deleting the
// account. It draws from the snapshot (account_view) and runs the core's
// account operations on workers; a control whose operation the core does
// not offer is not shown. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "app/linux/account_view.h"
#include "app/linux/async.h"
#include "app/linux/page.h"

namespace qlm::ui {

class Window;

class AccountPage : public Page {
 public:
  explicit AccountPage(Window& w);
  GtkWidget* root() const override { return root_; }
  AdwHeaderBar* header() const override { return header_; }
  void update(const Snapshot& s) override;

  // The "Name" row's apply: renames this computer.
  void rename();
  // The user turned "Start at login" on or off. The change runs on a
  // worker (in a sandbox the desktop asks the user, which may take up to
  // two minutes) while the switch shows it is busy; when it fails, the
  // alert "Setting not changed" explains why and the switch goes back.
  void setAutostart(bool on);
  // The flows of "Sign out" and "Delete…"; each returns its question.
  AdwMessageDialog* signOut();
  AdwMessageDialog* deleteAccount();

  // For tests.
  GtkWidget* widget(const std::string& name) const;

 private:
  GtkWidget* propertyRow(const char* title);
  void showOps();
  GtkWidget* parent() const;

  Window& w_;
  GtkWidget* root_;
  AdwHeaderBar* header_;
  GtkWidget* avatar_;
  GtkWidget* who_;
  GtkWidget* signOut_;
  GtkWidget* name_;
  SavedName savedName_;
  GtkWidget* autostart_;         // the switch of the row "Start at login"
  GtkWidget* autostartSpinner_;  // shown while a change is under way
  bool settingAS_ = false;       // the page itself sets the switch
  GtkWidget* net_;
  GtkWidget* netService_;
  GtkWidget* netNat_;
  GtkWidget* netMap_;
  GtkWidget* netPorts_;
  GtkWidget* netID_;
  GtkWidget* yourAccount_;
  GtkWidget* deleteBtn_;
  GtkWidget* deleteSpinner_;
  Alive alive_;
};

}  // namespace qlm::ui
