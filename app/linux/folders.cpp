/*
 * Builds the page's widgets once and redraws them from each snapshot handed to update(), which
 * also refills folders_ and available_. Clicks carry only a folder ID; the handlers that need the
 * folder's data look it up in those maps, so they act on the newest snapshot. Core calls that
 * change folders go through runAsync(), and their completions ask the app state for a refresh
 * instead of editing rows themselves. Adding a folder runs addFolder(), checkThenAdd() and
 * addNow() in turn, with adding_ set from the first step until whichever exit ends the flow.
 */
#include "app/linux/folders.h"

#include <chrono>

#include "app/linux/folders_view.h"
#include "app/linux/format.h"
#include "app/linux/join_dialog.h"
#include "app/linux/shell.h"
#include "app/linux/window.h"
#include "core/base/fs.h"

namespace qlm::ui {

namespace {

const char* kCantSync = "This folder can’t be synced";
const char* kServiceBanner =
    "Not connected to the Quillmoor service. Computers on this network still sync. Others are "
    "reached again once the connection is back.";

GtkWidget* newGroup(const char* title, const char* description) {
  GtkWidget* g = adw_preferences_group_new();
  if (title) adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(g), title);
  if (description) adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(g), description);
  return g;
}

}  // namespace

FoldersPage::FoldersPage(Window& w) : w_(w) {
  header_ = ADW_HEADER_BAR(adw_header_bar_new());
  addButton_ = iconButton("list-add-symbolic", "Add folder");
  connect(addButton_, "clicked", [this](GtkButton*) { addFolder(); });
  adw_header_bar_pack_start(header_, addButton_);
  banner_ = std::make_unique<compat::Banner>(kServiceBanner);

  stack_ = GTK_STACK(gtk_stack_new());
  GtkWidget* empty = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(empty), "folder-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(empty), "No folders yet");
  adw_status_page_set_description(ADW_STATUS_PAGE(empty),
                                  "Add a folder from this computer, or add one on another computer signed "
                                  "in to the same account and it will show up here.");
  emptyAdd_ = textButton("Add folder", {"pill", "suggested-action"});
  gtk_widget_set_halign(emptyAdd_, GTK_ALIGN_CENTER);
  connect(emptyAdd_, "clicked", [this](GtkButton*) { addFolder(); });
  adw_status_page_set_child(ADW_STATUS_PAGE(empty), emptyAdd_);
  // The child names "empty" and "list" are the strings foldersView() puts in FoldersView::child,
  // and update() hands them straight to the stack, so both sides have to change together.
  gtk_stack_add_named(stack_, empty, "empty");

  GtkWidget* list = adw_preferences_page_new();
  // This group holds only the explanation. It isn't kept in a field because update() has no need
  // to hide it, while the two groups below are shown or hidden each on their own.
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(list),
                           ADW_PREFERENCES_GROUP(newGroup(
                               nullptr, "Each folder here is kept the same on your other computers that have it.")));
  mine_ = ADW_PREFERENCES_GROUP(newGroup("On this computer", nullptr));
  others_ = ADW_PREFERENCES_GROUP(newGroup("On your other computers", nullptr));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(list), mine_);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(list), others_);
  gtk_stack_add_named(stack_, list, "list");

  root_ = compat::newToolbarView(GTK_WIDGET(stack_));
  compat::toolbarAddTop(root_, GTK_WIDGET(header_));
  compat::toolbarAddTop(root_, banner_->widget());

  mineRows_ = std::make_unique<RowSet<FolderRow>>(mine_, [](const FolderRow& r) { return r.row; });
  otherRows_ = std::make_unique<RowSet<AvailRow>>(others_, [](const AvailRow& r) { return r.row; });

  addWindowAction(w_.window(), "open-folder", [this](const std::string& id) {
    auto it = folders_.find(id);
    if (it != folders_.end()) openPath(parent(), it->second.Dir);
  });
  addWindowAction(w_.window(), "stop-folder", [this](const std::string& id) { stopFolder(id); });
  // An empty ID pauses or resumes every folder (the main menu's items).
  addWindowAction(w_.window(), "pause-folder", [this](const std::string& id) { setPaused(id, true); });
  addWindowAction(w_.window(), "resume-folder", [this](const std::string& id) { setPaused(id, false); });
}

GtkWidget* FoldersPage::parent() const { return GTK_WIDGET(w_.window()); }

// Builds the parts of a row that depend only on the ID. Title, subtitle, status, progress and the
// pause item stay blank until update() fills them, in the same pass that creates the row.
std::unique_ptr<FoldersPage::FolderRow> FoldersPage::newFolderRow(const std::string& id) {
  auto r = std::make_unique<FolderRow>();
  r->row = actionRow("", "");
  // folderSubtitle() puts the path and the details on separate lines, so the row needs room for
  // two.
  adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(r->row), 2);
  adw_action_row_add_prefix(ADW_ACTION_ROW(r->row), gtk_image_new_from_icon_name("folder-symbolic"));
  r->progress = gtk_progress_bar_new();
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(r->progress), TRUE);
  gtk_progress_bar_set_ellipsize(GTK_PROGRESS_BAR(r->progress), PANGO_ELLIPSIZE_END);
  gtk_widget_set_size_request(r->progress, 220, -1);
  gtk_widget_set_valign(r->progress, GTK_ALIGN_CENTER);
  gtk_widget_set_visible(r->progress, FALSE);
  adw_action_row_add_suffix(ADW_ACTION_ROW(r->row), r->progress);
  r->status = newStatusView(22);
  adw_action_row_add_suffix(ADW_ACTION_ROW(r->row), r->status.box);
  GtkWidget* open = iconButton("folder-open-symbolic", "Open folder");
  gtk_actionable_set_action_name(GTK_ACTIONABLE(open), "win.open-folder");
  // The new variant is floating and the button takes it over, so nothing has to be released here.
  // The target must be a string, as the action's handler takes the ID as one.
  gtk_actionable_set_action_target_value(GTK_ACTIONABLE(open), g_variant_new_string(id.c_str()));
  adw_action_row_add_suffix(ADW_ACTION_ROW(r->row), open);
  // The middle section says "Pause syncing" or "Resume syncing" as the
  // folder is; update() fills it.
  Ref<GMenu> menu = Ref<GMenu>::adopt(g_menu_new());
  Ref<GMenu> first = Ref<GMenu>::adopt(g_menu_new());
  menuItem(first.get(), "Open folder", "win.open-folder", id);
  // Kept in the row because update() later swaps its item in place. The menu links to this same
  // model, so the change reaches a menu that is already built.
  r->pauseSection = Ref<GMenu>::adopt(g_menu_new());
  Ref<GMenu> last = Ref<GMenu>::adopt(g_menu_new());
  menuItem(last.get(), "Stop syncing on this computer", "win.stop-folder", id);
  g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(first.get()));
  g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(r->pauseSection.get()));
  g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(last.get()));
  adw_action_row_add_suffix(ADW_ACTION_ROW(r->row), moreButton(G_MENU_MODEL(menu.get())));
  return r;
}

std::unique_ptr<FoldersPage::AvailRow> FoldersPage::newAvailRow(const std::string& id) {
  auto r = std::make_unique<AvailRow>();
  r->row = actionRow("", "");
  adw_action_row_add_prefix(ADW_ACTION_ROW(r->row), gtk_image_new_from_icon_name("folder-remote-symbolic"));
  r->btn = textButton("Sync here");
  connect(r->btn, "clicked", [this, id](GtkButton*) { join(id); });
  adw_action_row_add_suffix(ADW_ACTION_ROW(r->row), r->btn);
  return r;
}

// Refills the maps, brings each row set in line with the view's IDs, then fills the rows. The sync
// has to come before find(), since it is what creates the row of a folder seen for the first time.
void FoldersPage::update(const Snapshot& s) {
  // A steady clock keeps a change of the system time from stretching or cutting the grace period.
  // At 3 seconds after the start this passes 3000, below kServiceGraceMs (8000), so the banner
  // stays hidden whatever the connection state.
  auto since = std::chrono::steady_clock::now() - w_.app().st->started();
  FoldersView v = foldersView(s, std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), homeDir());
  banner_->setRevealed(v.banner);

  folders_.clear();
  for (const FolderView& f : s.Folders) folders_[f.ID] = f;
  std::vector<std::string> ids;
  for (const FolderRowView& r : v.mine) ids.push_back(r.id);
  mineRows_->sync(ids, [this](const std::string& id) { return newFolderRow(id); });
  for (const FolderRowView& r : v.mine) {
    FolderRow* row = mineRows_->find(r.id);
    if (!row) continue;
    setRowText(row->row, r.title, r.subtitle);
    row->status.set(r.tone, r.status);
    gtk_widget_set_visible(row->progress, r.showProgress);
    if (r.showProgress) {
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(row->progress), r.fraction);
      gtk_progress_bar_set_text(GTK_PROGRESS_BAR(row->progress), r.progressText.c_str());
      gtk_widget_set_tooltip_text(row->progress, r.progressText.c_str());
      gtk_accessible_update_property(GTK_ACCESSIBLE(row->progress), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                     r.progressText.c_str(), -1);
    }
    // Rebuilds the item only when the state flips, so ordinary updates leave the menu alone.
    // pausedShown starts at -1, which equals neither 0 nor 1, so a new row's first update fills
    // the section; after that, 0 against an unpaused folder skips it.
    if (row->pausedShown != static_cast<int>(r.paused)) {
      g_menu_remove_all(row->pauseSection.get());
      if (r.paused) {
        menuItem(row->pauseSection.get(), "Resume syncing", "win.resume-folder", r.id);
      } else {
        menuItem(row->pauseSection.get(), "Pause syncing", "win.pause-folder", r.id);
      }
      row->pausedShown = static_cast<int>(r.paused);
    }
  }

  available_.clear();
  for (const AvailableFolder& a : s.Available) available_[a.ID] = a;
  ids.clear();
  for (const AvailRowView& r : v.others) ids.push_back(r.id);
  otherRows_->sync(ids, [this](const std::string& id) { return newAvailRow(id); });
  for (const AvailRowView& r : v.others) {
    AvailRow* row = otherRows_->find(r.id);
    if (!row) continue;
    setRowText(row->row, r.title, r.subtitle);
  }

  gtk_widget_set_visible(GTK_WIDGET(mine_), v.showMine);
  gtk_widget_set_visible(GTK_WIDGET(others_), v.showOthers);
  gtk_stack_set_visible_child_name(stack_, v.child);
}

// Synced rows are searched first, so an ID present in both sets gives the row under "On this
// computer".
GtkWidget* FoldersPage::rowOf(const std::string& id) {
  if (FolderRow* r = mineRows_->find(id)) return r->row;
  if (AvailRow* r = otherRows_->find(id)) return r->row;
  return nullptr;
}

GtkWidget* FoldersPage::progressOf(const std::string& id) {
  FolderRow* r = mineRows_->find(id);
  return r ? r->progress : nullptr;
}

// The worker gets the core pointer and copies of the arguments, not the page, whose widgets belong
// to the main loop. The pointer doesn't own the core, which must outlive the job. The refresh
// follows a failure too, so the rows go back to what the core reports.
void FoldersPage::setPaused(const std::string& id, bool paused) {
  qlm::App* core = w_.app().core.get();
  runAsync([core, id, paused] { return core->setPaused(id, paused); }, alive_.guard([this, paused](Status st) {
    if (!st) alert(parent(), paused ? "Not paused" : "Not resumed", st.error().message());
    w_.app().st->refresh();
  }));
}

const StatusView* FoldersPage::statusOf(const std::string& id) {
  FolderRow* r = mineRows_->find(id);
  return r ? &r->status : nullptr;
}

void FoldersPage::setAdding(bool adding) {
  // One add at a time; the buttons show that one is under way.
  adding_ = adding;
  gtk_widget_set_sensitive(addButton_, !adding);
  gtk_widget_set_sensitive(emptyAdd_, !adding);
}

void FoldersPage::addFolder() {
  // Greyed-out buttons don't stop a direct call to this public method, so the flag is tested as
  // well.
  if (adding_) return;
  setAdding(true);
  compat::chooseFolder(parent(), "Add folder", "Add", alive_.guard([this](GFile* chosen) {
    if (!chosen) {
      setAdding(false);  // cancelled
      return;
    }
    char* path = g_file_get_path(chosen);
    // GIO gives no path for a location without a local one, such as some network places.
    if (!path) {
      setAdding(false);
      alert(parent(), kCantSync, "Choose a folder on this computer.");
      return;
    }
    std::string p = path;
    g_free(path);
    checkThenAdd(p);
  }));
}

// The completion receives only a Status, so the result travels in a FolderCheck that both lambdas
// share. The worker fills it before the completion reads it, and shared ownership keeps it alive
// until the last lambda is gone. A problem ends the flow, an empty note goes straight to addNow(),
// and any other note has to be confirmed first.
void FoldersPage::checkThenAdd(const std::string& path) {
  qlm::App* core = w_.app().core.get();
  auto check = std::make_shared<FolderCheck>();
  runAsync(
      [core, path, check] {
        *check = core->checkFolder(path);
        return okStatus();
      },
      alive_.guard([this, path, check](Status) {
        if (!check->problem.empty()) {
          setAdding(false);
          alert(parent(), kCantSync, check->problem);
          return;
        }
        if (check->note.empty()) {
          addNow(path);
          return;
        }
        // Two handlers follow the answer: this callback starts the add, and the one below clears
        // adding_ for the other answers. On "yes" adding_ stays set until addNow() finishes.
        AdwMessageDialog* d = confirm(parent(), addConfirmHeading(path), check->note, "Sync", false,
                                      alive_.guard([this, path] { addNow(path); }));
        // Any answer but "Sync" ends the flow.
        connect(d, "response", alive_.guard([this](AdwMessageDialog*, const char* response) {
          if (g_strcmp0(response, "yes") != 0) setAdding(false);
        }));
      }));
}

void FoldersPage::addNow(const std::string& path) {
  qlm::App* core = w_.app().core.get();
  runAsync([core, path] { return core->addFolder(path); }, alive_.guard([this](Status st) {
    setAdding(false);
    if (!st) alert(parent(), "Folder not added", st.error().message());
    w_.app().st->refresh();
  }));
}

void FoldersPage::stopFolder(const std::string& id) {
  auto it = folders_.find(id);
  if (it == folders_.end()) return;
  confirm(parent(), stopHeading(it->second.Label),
          "The files stay in the folder on this computer. Your other computers keep their copies and go on "
          "syncing with each other.",
          "Stop syncing", true, alive_.guard([this, id] {
            // Stopping waits for the folder's own work to end, so it runs off the main loop.
            qlm::App* core = w_.app().core.get();
            runAsync(
                [core, id] {
                  // The completion gets an OK status whatever happens here, so it has nothing to
                  // report and only refreshes.
                  core->removeFolder(id);
                  return okStatus();
                },
                alive_.guard([this](Status) { w_.app().st->refresh(); }));
          }));
}

AdwMessageDialog* FoldersPage::join(const std::string& id) {
  auto it = available_.find(id);
  if (it == available_.end()) return nullptr;
  qlm::App* core = w_.app().core.get();
  return openJoinDialog(parent(), core, it->second, alive_.guard([this, id, core](const std::string& path) {
    runAsync([core, id, path] { return core->joinFolder(id, path); }, alive_.guard([this](Status st) {
      if (!st) alert(parent(), "Folder not synced", st.error().message());
      w_.app().st->refresh();
    }));
  }));
}

}  // namespace qlm::ui
