// The Folders page: the folders this computer syncs, with their status,
// and those the account's other computers offer; adding a folder from this
// computer, stopping one, and syncing an offered one here (the dialog is
// join_dialog). It draws from the snapshot only (folders_view) and runs
// every core operation on a worker. Registers the window actions "win.open-folder" and
// "win.stop-folder" (a folder ID as parameter). Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/linux/async.h"
#include "app/linux/compat.h"
#include "app/linux/page.h"
#include "app/linux/row_set.h"
#include "app/linux/widgets.h"

namespace qlm::ui {

class Window;

class FoldersPage : public Page {
 public:
  explicit FoldersPage(Window& w);
  GtkWidget* root() const override { return root_; }
  AdwHeaderBar* header() const override { return header_; }
  void update(const Snapshot& s) override;

  // The add-a-folder flow: choose a folder, check it, confirm a note, add.
  void addFolder();
  // The stop-syncing flow for folder `id`; an unknown ID does nothing.
  void stopFolder(const std::string& id);
  // The sync-it-here dialog for offered folder `id`; an unknown ID does
  // nothing. Returns the dialog (null when none was opened).
  AdwMessageDialog* join(const std::string& id);

  // For tests: the parts the page is made of.
  GtkStack* stack() const { return stack_; }
  const compat::Banner& banner() const { return *banner_; }
  AdwPreferencesGroup* mine() const { return mine_; }
  AdwPreferencesGroup* others() const { return others_; }
  GtkWidget* rowOf(const std::string& id);
  const StatusView* statusOf(const std::string& id);
  // The row's progress bar (hidden while the folder is idle), or null.
  GtkWidget* progressOf(const std::string& id);

 private:
  struct FolderRow {
    GtkWidget* row = nullptr;
    StatusView status;
    GtkWidget* progress = nullptr;  // a GtkProgressBar, shown while a pull has work left
    Ref<GMenu> pauseSection;        // the menu's "Pause syncing" or "Resume syncing"
    int pausedShown = -1;           // which of the two the section holds (-1: neither yet)
  };
  struct AvailRow {
    GtkWidget* row = nullptr;
    GtkWidget* btn = nullptr;
  };

  std::unique_ptr<FolderRow> newFolderRow(const std::string& id);
  std::unique_ptr<AvailRow> newAvailRow(const std::string& id);
  void checkThenAdd(const std::string& path);
  void addNow(const std::string& path);
  void setAdding(bool adding);
  // Pauses or resumes folder `id` ("" = every folder) off the main loop.
  void setPaused(const std::string& id, bool paused);
  GtkWidget* parent() const;

  Window& w_;
  GtkWidget* root_;
  AdwHeaderBar* header_;
  GtkWidget* addButton_;
  GtkWidget* emptyAdd_;
  std::unique_ptr<compat::Banner> banner_;
  GtkStack* stack_;
  AdwPreferencesGroup* mine_;
  AdwPreferencesGroup* others_;
  std::unique_ptr<RowSet<FolderRow>> mineRows_;
  std::unique_ptr<RowSet<AvailRow>> otherRows_;
  std::map<std::string, FolderView> folders_;
  std::map<std::string, AvailableFolder> available_;
  bool adding_ = false;
  Alive alive_;
};

}  // namespace qlm::ui
