/*
 * Draws the account's computers as preference rows and runs the removal of one. Each update turns
 * the snapshot into plain row data with devicesView, syncs the row widgets to the IDs and then
 * fills them in. A removal starts from a row's menu through the window action, asks first, and
 * keeps the ID in removing_ while it runs, so that any redraw in between still shows it as busy.
 * The names recorded by update decide which IDs can be removed.
 */
#include "app/linux/devices.h"

#include "app/linux/compat.h"
#include "app/linux/devices_view.h"
#include "app/linux/format.h"
#include "app/linux/shell.h"
#include "app/linux/window.h"

namespace qlm::ui {

namespace {
// Group descriptions are markup; names from the account are shown as text.
void setDescription(AdwPreferencesGroup* g, const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  adw_preferences_group_set_description(g, escaped);
  g_free(escaped);
}
}  // namespace

DevicesPage::DevicesPage(Window& w) : w_(w) {
  header_ = ADW_HEADER_BAR(adw_header_bar_new());
  GtkWidget* page = adw_preferences_page_new();
  group_ = ADW_PREFERENCES_GROUP(adw_preferences_group_new());
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), group_);
  AdwPreferencesGroup* footer = ADW_PREFERENCES_GROUP(adw_preferences_group_new());
  setDescription(footer, kDevicesFooter);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), footer);
  root_ = compat::newToolbarView(page);
  compat::toolbarAddTop(root_, GTK_WIDGET(header_));
  // Must come after group_ is created, since the set is built on it; the lambda tells it which
  // widget of a Row is the list row.
  rows_ = std::make_unique<RowSet<Row>>(group_, [](const Row& r) { return r.row; });
  addWindowAction(w_.window(), "remove-device", [this](const std::string& id) { remove(id); });
}

GtkWidget* DevicesPage::parent() const { return GTK_WIDGET(w_.window()); }

// Builds only the widgets, with placeholder text and icon; update fills them in. The ID is bound
// to the menu here, and reaches remove as the action's parameter.
std::unique_ptr<DevicesPage::Row> DevicesPage::newRow(const std::string& id) {
  auto r = std::make_unique<Row>();
  r->row = actionRow("", "");
  r->icon = gtk_image_new_from_icon_name("computer-symbolic");
  adw_action_row_add_prefix(ADW_ACTION_ROW(r->row), r->icon);
  r->status = newStatusView(30);
  adw_action_row_add_suffix(ADW_ACTION_ROW(r->row), r->status.box);
  r->more = rowMenu({{{"Remove", "win.remove-device"}}}, id);
  adw_action_row_add_suffix(ADW_ACTION_ROW(r->row), r->more);
  return r;
}

void DevicesPage::update(const Snapshot& s) {
  DevicesView v = devicesView(s, removing_, static_cast<bool>(w_.ops().removeDevice), nowMs());
  setDescription(group_, v.description);
  std::vector<std::string> ids;
  for (const DeviceRowView& r : v.rows) {
    // Entries are overwritten but not erased here, so a name stays known after its computer leaves
    // the snapshot.
    names_[r.id] = r.title;
    ids.push_back(r.id);
  }
  rows_->sync(ids, [this](const std::string& id) { return newRow(id); });
  // A second pass, because rows for new IDs exist only after sync. Old and new rows are filled the
  // same way.
  for (const DeviceRowView& r : v.rows) {
    Row* row = rows_->find(r.id);
    if (!row) continue;
    setRowText(row->row, r.title, r.subtitle);
    gtk_image_set_from_icon_name(GTK_IMAGE(row->icon), r.icon);
    gtk_widget_set_visible(row->more, r.showMore);
    gtk_widget_set_sensitive(row->more, r.moreSensitive);
    row->status.set(r.tone, r.status);
  }
}

GtkWidget* DevicesPage::rowOf(const std::string& id) {
  Row* r = rows_->find(id);
  return r ? r->row : nullptr;
}

GtkWidget* DevicesPage::menuOf(const std::string& id) {
  Row* r = rows_->find(id);
  return r ? r->more : nullptr;
}

const StatusView* DevicesPage::statusOf(const std::string& id) {
  Row* r = rows_->find(id);
  return r ? &r->status : nullptr;
}

AdwMessageDialog* DevicesPage::remove(const std::string& id) {
  auto it = names_.find(id);
  // A computer without a name counts as unknown too, since the question would have nothing to call
  // it.
  if (it == names_.end() || it->second.empty() || !w_.ops().removeDevice) return nullptr;
  return confirm(parent(), removeHeading(it->second), "It's signed out and can sign in again later.", "Remove", true,
                 alive_.guard([this, id] {
                   // Marked before the redraw, so the row reads as busy and its menu is disabled
                   // before the work starts, which prevents a second request from the same menu.
                   removing_.insert(id);
                   update(w_.app().st->snap());
                   // Copied here so that the function given to runAsync uses only its own copies
                   // of the operation and the ID and touches neither page nor window.
                   auto op = w_.ops().removeDevice;
                   runAsync([op, id] { return op(id); }, alive_.guard([this, id](Status st) {
                     // Cleared first, on success and failure alike, or the row would stay busy for
                     // good. The refresh at the end also follows both outcomes.
                     removing_.erase(id);
                     update(w_.app().st->snap());
                     if (!st) alert(parent(), "That computer couldn't be removed. Try again.", "");
                     w_.app().st->refresh();
                   }));
                 }));
}

}  // namespace qlm::ui
