// The Recovered files page: the copies the core kept when another computer
// replaced or deleted a file here, each with "Restore", "Show in Files" and
// "Delete now". It asks the core for the list itself (on a worker), when
// the page comes into view, after each restore or delete, and whenever a
// snapshot's count of kept copies differs from the list it has. Registers
// the window actions "win.show-recovered" and "win.delete-recovered" (the
// path of a kept copy as parameter). Main thread only.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/linux/async.h"
#include "app/linux/page.h"
#include "app/linux/row_set.h"
#include "core/sync/trash.h"

namespace qlm::ui {

class Window;

class RecoveredPage : public Page {
 public:
  explicit RecoveredPage(Window& w);
  GtkWidget* root() const override { return root_; }
  AdwHeaderBar* header() const override { return header_; }
  void update(const Snapshot& s) override;
  void shown() override { reload(); }

  // Loads the list from the core and then updates the rows.
  void reload();
  // Puts kept copy `path` back into its folder.
  void restore(const std::string& path);
  // Asks, then deletes kept copy `path`. Returns the question.
  AdwMessageDialog* deleteNow(const std::string& path);

  // For tests: the parts of the page, the number of copies last loaded
  // (-1 before the first load) and whether a load is under way.
  GtkStack* stack() const { return stack_; }
  AdwPreferencesGroup* group() const { return group_; }
  GtkWidget* rowOf(const std::string& path);
  int64_t count() const { return count_; }
  bool loading() const { return loading_; }

 private:
  struct Row {
    GtkWidget* row = nullptr;
    GtkWidget* restore = nullptr;
  };
  std::unique_ptr<Row> newRow(const std::string& path);
  void show(std::vector<RecoveredFile> files);
  void setBusy(const std::string& path, bool busy);
  GtkWidget* parent() const;

  Window& w_;
  GtkWidget* root_;
  AdwHeaderBar* header_;
  GtkStack* stack_;
  AdwPreferencesGroup* group_;
  std::unique_ptr<RowSet<Row>> rows_;
  std::map<std::string, RecoveredFile> files_;
  // Copies with a restore or delete under way: their buttons wait.
  std::set<std::string> busy_;
  int64_t count_ = -1;
  int64_t seen_ = -1;  // the snapshot's count at the last update
  bool loading_ = false;
  // A snapshot with another count came while loading: load again after.
  bool again_ = false;
  Alive alive_;
};

}  // namespace qlm::ui
