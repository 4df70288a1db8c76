// Page: what the main window needs of each of its pages. A page builds
// its widgets once, then follows the snapshots through update. Main thread
// only.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include "core/app/snapshot.h"

namespace qlm::ui {

class Page {
 public:
  virtual ~Page() = default;
  // The page's top widget (a toolbar view: header bar, then content).
  virtual GtkWidget* root() const = 0;
  // The header bar of the page, which the window fits into its layout.
  virtual AdwHeaderBar* header() const = 0;
  // Called by the window after each new snapshot.
  virtual void update(const Snapshot&) {}
  // Called when the window switches to this page.
  virtual void shown() {}
};

}  // namespace qlm::ui
