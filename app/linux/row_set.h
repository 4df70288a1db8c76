// RowSet: the rows of one preferences group, keyed by text, kept in step
// with a list of keys without rebuilding rows that stay. sync decides which
// rows exist and in which order; the caller then fills each row itself.
// Main thread only.
#pragma once

#include <adwaita.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/linux/gobj.h"

namespace qlm::ui {

template <class Row>
class RowSet {
 public:
  // `widget` gives the widget of a row record, the one added to the group.
  RowSet(AdwPreferencesGroup* group, std::function<GtkWidget*(const Row&)> widget)
      : group_(group), widget_(std::move(widget)) {}

  // Puts the group's rows in step with `keys`: the same keys in the same
  // order change nothing; otherwise every row is taken out and the rows for
  // `keys` are added in order, reusing the record (and widget) of a key
  // that stays and making one with `make` for a new key. Rows of keys that
  // are gone are dropped.
  void sync(const std::vector<std::string>& keys, const std::function<std::unique_ptr<Row>(const std::string&)>& make) {
    // A key given twice gets one row, at its first place.
    std::vector<std::string> wanted;
    for (const std::string& k : keys) {
      if (std::find(wanted.begin(), wanted.end(), k) == wanted.end()) wanted.push_back(k);
    }
    if (wanted == order_) return;
    for (const std::string& k : order_) {
      adw_preferences_group_remove(group_, rows_.at(k).widget.get());
    }
    std::map<std::string, Slot> next;
    for (const std::string& k : wanted) {
      auto it = rows_.find(k);
      Slot slot;
      if (it != rows_.end()) {
        slot = std::move(it->second);
      } else {
        slot.row = make(k);
        // Our own reference keeps the widget alive while it is out of the group.
        slot.widget = Ref<GtkWidget>::share(widget_(*slot.row));
      }
      adw_preferences_group_add(group_, slot.widget.get());
      next.emplace(k, std::move(slot));
    }
    rows_ = std::move(next);
    order_ = std::move(wanted);
  }

  // The row of `key`, or null.
  Row* find(const std::string& key) {
    auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : it->second.row.get();
  }
  const std::vector<std::string>& order() const { return order_; }
  AdwPreferencesGroup* group() const { return group_; }

 private:
  struct Slot {
    std::unique_ptr<Row> row;
    Ref<GtkWidget> widget;
  };

  AdwPreferencesGroup* group_;
  std::function<GtkWidget*(const Row&)> widget_;
  std::map<std::string, Slot> rows_;
  std::vector<std::string> order_;
};

}  // namespace qlm::ui
