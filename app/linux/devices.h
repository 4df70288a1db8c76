// The Computers page: the computers of the account, this one first, each
// with its kind, icon and connection status, and the removal of another
// computer from the account. It draws from the snapshot (devices_view).
// Registers the window action "win.remove-device" (a computer ID as
// parameter). Main thread only.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/linux/async.h"
#include "app/linux/page.h"
#include "app/linux/row_set.h"
#include "app/linux/widgets.h"

namespace qlm::ui {

class Window;

class DevicesPage : public Page {
 public:
  explicit DevicesPage(Window& w);
  GtkWidget* root() const override { return root_; }
  AdwHeaderBar* header() const override { return header_; }
  void update(const Snapshot& s) override;

  // Asks, then removes computer `id` from the account. A computer never
  // listed here, or a core that cannot remove computers, does nothing.
  // Returns the question (null when none was asked).
  AdwMessageDialog* remove(const std::string& id);

  // For tests.
  AdwPreferencesGroup* group() const { return group_; }
  GtkWidget* rowOf(const std::string& id);
  GtkWidget* menuOf(const std::string& id);
  const StatusView* statusOf(const std::string& id);

 private:
  struct Row {
    GtkWidget* row = nullptr;
    GtkWidget* icon = nullptr;
    StatusView status;
    GtkWidget* more = nullptr;
  };
  std::unique_ptr<Row> newRow(const std::string& id);
  GtkWidget* parent() const;

  Window& w_;
  GtkWidget* root_;
  AdwHeaderBar* header_;
  AdwPreferencesGroup* group_;
  std::unique_ptr<RowSet<Row>> rows_;
  // The last known name of every computer seen here.
  std::map<std::string, std::string> names_;
  std::set<std::string> removing_;
  Alive alive_;
};

}  // namespace qlm::ui
