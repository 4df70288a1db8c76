/*
 * Builds a fixed status page under a header bar, all in the constructor, and hands it out as a
 * Page. It keeps the base class's empty update and shown, so new snapshots change nothing in it.
 */
#include "app/linux/placeholder.h"

#include "app/linux/compat.h"

namespace qlm::ui {

namespace {
class PlaceholderPage : public Page {
 public:
  PlaceholderPage(const std::string& icon, const std::string& title, const std::string& description) {
    GtkWidget* status = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(status), icon.c_str());
    adw_status_page_set_title(ADW_STATUS_PAGE(status), title.c_str());
    adw_status_page_set_description(ADW_STATUS_PAGE(status), description.c_str());
    root_ = compat::newToolbarView(status);
    header_ = ADW_HEADER_BAR(adw_header_bar_new());
    compat::toolbarAddTop(root_, GTK_WIDGET(header_));
  }
  GtkWidget* root() const override { return root_; }
  AdwHeaderBar* header() const override { return header_; }

 private:
  // Both point into one widget tree, as the header bar is added to the root; the page takes no
  // reference of its own to either.
  GtkWidget* root_;
  AdwHeaderBar* header_;
};
}  // namespace

std::unique_ptr<Page> newPlaceholderPage(const std::string& icon, const std::string& title,
                                         const std::string& description) {
  return std::make_unique<PlaceholderPage>(icon, title, description);
}

}  // namespace qlm::ui
