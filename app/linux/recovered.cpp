/*
 * Lists the kept copies in a stack of two views and runs restore and delete on them. A load goes
 * from reload, which reads the list on a worker, back to a main-loop callback and into show, which
 * refills files_ and brings the rows in step. Restore and delete put the path in busy_, do their
 * work in the core on a worker, then clear the mark, reload and ask the State for a new snapshot.
 * The path of a copy is the key throughout: for rows, files_, busy_ and the window actions.
 */
#include "app/linux/recovered.h"

#include "app/linux/compat.h"
#include "app/linux/format.h"
#include "app/linux/recovered_view.h"
#include "app/linux/shell.h"
#include "app/linux/widgets.h"
#include "app/linux/window.h"

namespace qlm::ui {

RecoveredPage::RecoveredPage(Window& w) : w_(w) {
  header_ = ADW_HEADER_BAR(adw_header_bar_new());
  stack_ = GTK_STACK(gtk_stack_new());
  GtkWidget* empty = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(empty), "document-revert-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(empty), "Nothing recovered");
  adw_status_page_set_description(ADW_STATUS_PAGE(empty), kRecoveredAbout);
  gtk_stack_add_named(stack_, empty, "empty");

  GtkWidget* list = adw_preferences_page_new();
  group_ = ADW_PREFERENCES_GROUP(adw_preferences_group_new());
  adw_preferences_group_set_description(group_, kRecoveredAbout);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(list), group_);
  gtk_stack_add_named(stack_, list, "list");
  gtk_stack_set_visible_child_name(stack_, "empty");

  root_ = compat::newToolbarView(GTK_WIDGET(stack_));
  compat::toolbarAddTop(root_, GTK_WIDGET(header_));
  // The row set stores the group pointer it is given, so group_ has to exist by now.
  rows_ = std::make_unique<RowSet<Row>>(group_, [](const Row& r) { return r.row; });

  // One pair of actions on the window serves every row: the row's menu passes its path as the
  // parameter.
  addWindowAction(w_.window(), "show-recovered", [this](const std::string& path) { showInFolder(parent(), path); });
  addWindowAction(w_.window(), "delete-recovered", [this](const std::string& path) { deleteNow(path); });
}

GtkWidget* RecoveredPage::parent() const { return GTK_WIDGET(w_.window()); }

std::unique_ptr<RecoveredPage::Row> RecoveredPage::newRow(const std::string& path) {
  auto r = std::make_unique<Row>();
  // The texts start blank because show fills new and reused rows alike after the sync.
  r->row = actionRow("", "");
  adw_action_row_add_prefix(ADW_ACTION_ROW(r->row), gtk_image_new_from_icon_name("text-x-generic-symbolic"));
  r->restore = textButton("Restore");
  connect(r->restore, "clicked", [this, path](GtkButton*) { restore(path); });
  adw_action_row_add_suffix(ADW_ACTION_ROW(r->row), r->restore);
  adw_action_row_add_suffix(
      ADW_ACTION_ROW(r->row),
      rowMenu({{{"Show in Files", "win.show-recovered"}}, {{"Delete now", "win.delete-recovered"}}}, path));
  return r;
}

void RecoveredPage::update(const Snapshot& s) {
  // The list is read again when the core's count changes and differs from
  // the rows shown. A copy put into the trash behind the core's back is
  // listed but not counted until the core's next prune: the rows and the
  // count then differ, and that alone must not make every snapshot read the
  // whole trash.
  const bool changed = s.Recovered != seen_;
  // Stored before the early return, so one count starts at most one load. With 3 rows shown, a
  // snapshot saying 4 loads; if that load lists 5, further snapshots saying 4 are unchanged and
  // return here. Before the first load count_ is -1, so even a count of 0 loads.
  seen_ = s.Recovered;
  if (!changed || s.Recovered == count_) return;
  if (loading_) {
    again_ = true;
    return;
  }
  reload();
}

void RecoveredPage::reload() {
  // Requests made during a load collapse into one: three calls only leave again_ true, and the
  // callback then starts a single further load.
  if (loading_) {
    again_ = true;
    return;
  }
  loading_ = true;
  // Listing reads the whole trash from the disk: a worker does it.
  qlm::App* core = w_.app().core.get();
  auto files = std::make_shared<std::vector<RecoveredFile>>();
  runAsync(
      [core, files] {
        *files = core->recovered();
        return okStatus();
      },
      alive_.guard([this, files](Status) {
        // Cleared before the reload below, which would otherwise only set again_ and return.
        loading_ = false;
        show(std::move(*files));
        if (again_) {
          again_ = false;
          reload();
        }
      }));
}

void RecoveredPage::show(std::vector<RecoveredFile> files) {
  count_ = static_cast<int64_t>(files.size());
  files_.clear();
  // Built first, because the next loop moves the records out of `files`.
  std::vector<RecoveredRowView> rows = recoveredRows(files, nowMs());
  for (RecoveredFile& f : files) files_[f.CopyPath] = std::move(f);
  std::vector<std::string> keys;
  for (const RecoveredRowView& r : rows) keys.push_back(r.path);
  rows_->sync(keys, [this](const std::string& path) { return newRow(path); });
  // Reused rows are filled again too, since their time texts depend on the current time.
  for (const RecoveredRowView& r : rows) {
    Row* row = rows_->find(r.path);
    if (!row) continue;
    setRowText(row->row, r.title, r.subtitle);
    // A row created while its copy is being worked on must start with its button disabled; busy_
    // remembers that independently of the rows.
    gtk_widget_set_sensitive(row->restore, !busy_.count(r.path));
  }
  gtk_stack_set_visible_child_name(stack_, recoveredChild(rows.size()));
}

GtkWidget* RecoveredPage::rowOf(const std::string& path) {
  Row* r = rows_->find(path);
  return r ? r->row : nullptr;
}

void RecoveredPage::setBusy(const std::string& path, bool busy) {
  if (busy) {
    busy_.insert(path);
  } else {
    busy_.erase(path);
  }
  if (Row* r = rows_->find(path)) gtk_widget_set_sensitive(r->restore, !busy);
}

void RecoveredPage::restore(const std::string& path) {
  if (busy_.count(path)) return;
  auto it = files_.find(path);
  // Copied now, as a load that ends during the restore clears files_. A path not in the list gives
  // an empty name.
  std::string name = it != files_.end() ? it->second.Name : "";
  setBusy(path, true);
  // A restore may copy a large file between disks: a worker does it.
  qlm::App* core = w_.app().core.get();
  auto restored = std::make_shared<std::string>();
  runAsync(
      [core, path, restored]() -> Status {
        auto r = core->restoreRecovered(path);
        if (!r) return r.error();
        *restored = r.value();
        return okStatus();
      },
      alive_.guard([this, path, name, restored](Status st) {
        setBusy(path, false);
        if (!st) {
          alert(parent(), "File not restored", st.error().message());
          // The list is read again after a failure as well, so the rows show what the core still
          // holds.
          reload();
          return;
        }
        std::string where = *restored;
        w_.toast(restoredToast(name), "Show", alive_.guard([this, where] { showInFolder(parent(), where); }));
        reload();
        // If the new count arrives while the reload above is running, update sets again_ and the
        // list is read once more.
        w_.app().st->refresh();
      }));
}

AdwMessageDialog* RecoveredPage::deleteNow(const std::string& path) {
  return confirm(parent(), "Delete this copy now?", "It will not be kept for the rest of the 30 days.", "Delete", true,
                 alive_.guard([this, path] {
                   // Marked here and not before the question, so Restore stays usable while the
                   // dialog is open.
                   setBusy(path, true);
                   qlm::App* core = w_.app().core.get();
                   runAsync([core, path] { return core->deleteRecovered(path); }, alive_.guard([this, path](Status st) {
                     setBusy(path, false);
                     if (!st) alert(parent(), "Copy not deleted", st.error().message());
                     reload();
                     w_.app().st->refresh();
                   }));
                 }));
}

}  // namespace qlm::ui
