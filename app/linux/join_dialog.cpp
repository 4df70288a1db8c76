/*
 * Builds the dialog's widgets, wires their signals and presents it, then leaves the work to the
 * handlers. The text of the entry row is where the path is kept: typing and the folder chooser
 * both change it, a change starts a check, and the answer sets the error label and the "Sync here"
 * button. The handlers and the checks in flight share one JoinDialog through a shared_ptr, so it
 * can outlive the widgets it points to.
 */
#include "app/linux/join_dialog.h"

#include <memory>

#include "app/linux/async.h"
#include "app/linux/folders_view.h"
#include "app/linux/format.h"
#include "app/linux/widgets.h"
#include "core/app/app.h"
#include "core/base/fs.h"

namespace qlm::ui {
namespace {

// The state of one open join dialog, shared with its checks in flight.
struct JoinDialog {
  // Plain pointers without a reference of their own, so callbacks that can run late use them only
  // after testing open.
  AdwMessageDialog* dialog = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* error = nullptr;
  CheckCounter checks;
  bool open = true;
};

}  // namespace

AdwMessageDialog* openJoinDialog(GtkWidget* parent, qlm::App* core, const AvailableFolder& offer,
                                 std::function<void(const std::string& path)> sync) {
  auto jd = std::make_shared<JoinDialog>();
  jd->dialog = compat::newAlertDialog(parent, joinHeading(offer.Label), joinBody(offer.Label, offer.From));
  adw_message_dialog_add_response(jd->dialog, "cancel", "Cancel");
  adw_message_dialog_add_response(jd->dialog, "sync", "Sync here");
  adw_message_dialog_set_response_appearance(jd->dialog, "sync", ADW_RESPONSE_SUGGESTED);
  adw_message_dialog_set_default_response(jd->dialog, "sync");
  adw_message_dialog_set_close_response(jd->dialog, "cancel");
  // Enabled once the first check of the location has passed.
  adw_message_dialog_set_response_enabled(jd->dialog, "sync", FALSE);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* list = gtk_list_box_new();
  gtk_widget_add_css_class(list, "boxed-list");
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  jd->entry = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(jd->entry), "Keep it in");
  GtkWidget* choose = iconButton("folder-open-symbolic", "Choose folder");
  adw_entry_row_add_suffix(ADW_ENTRY_ROW(jd->entry), choose);
  gtk_list_box_append(GTK_LIST_BOX(list), jd->entry);
  jd->error = wrapLabel("", {"caption", "error"});
  gtk_label_set_xalign(GTK_LABEL(jd->error), 0);
  gtk_widget_set_visible(jd->error, FALSE);
  gtk_box_append(GTK_BOX(box), list);
  gtk_box_append(GTK_BOX(box), jd->error);
  adw_message_dialog_set_extra_child(jd->dialog, box);
  // An answer from the worker or the folder chooser can arrive after the widgets are gone.
  // Clearing open tells those callbacks to leave the widgets alone, while their copies of jd keep
  // the flag itself readable.
  connect(jd->dialog, "destroy", [jd](GtkWidget*) { jd->open = false; });

  // Every change of the location starts a check; only the newest one's
  // answer is shown, whatever order the answers come in.
  auto validate = [jd, core] {
    uint64_t ticket = jd->checks.begin();
    // Read here, on the main thread, so that the worker gets copies of the path and the core
    // pointer and touches no widget.
    std::string path = expandTilde(gtk_editable_get_text(GTK_EDITABLE(jd->entry)));
    runAsync(
        [core, path] {
          std::string problem = core->checkFolder(path).problem;
          return problem.empty() ? okStatus() : Status(errString(problem));
        },
        [jd, ticket](Status st) {
          if (!jd->open || !jd->checks.current(ticket)) return;
          std::string problem = st ? "" : st.error().message();
          gtk_label_set_text(GTK_LABEL(jd->error), problem.c_str());
          gtk_widget_set_visible(jd->error, !problem.empty());
          adw_message_dialog_set_response_enabled(jd->dialog, "sync",
                                                  joinAllowed(problem, gtk_editable_get_text(GTK_EDITABLE(jd->entry))));
        });
  };
  // Set before "changed" is connected, so the suggested path starts no check by itself; the direct
  // validate call below starts the first one.
  gtk_editable_set_text(GTK_EDITABLE(jd->entry), tildePath(offer.SuggestedPath).c_str());
  connect(jd->entry, "changed", [validate](GtkEditable*) { validate(); });
  validate();

  connect(choose, "clicked", [jd, label = offer.Label](GtkButton*) {
    compat::chooseFolder(GTK_WIDGET(jd->dialog), chooseLocationTitle(label), "Choose", [jd, label](GFile* chosen) {
      if (!chosen || !jd->open) return;
      char* path = g_file_get_path(chosen);
      if (!path) return;
      // Setting the text emits "changed", so a picked folder goes through the same check as a
      // typed one.
      gtk_editable_set_text(GTK_EDITABLE(jd->entry), keepInPath(path, label, homeDir()).c_str());
      g_free(path);
    });
  });

  connect(jd->dialog, "response", [jd, sync = std::move(sync)](AdwMessageDialog*, const char* response) {
    // Closing the dialog arrives here too, as "cancel", the close response set above, and ends
    // without a call of sync.
    if (g_strcmp0(response, "sync") != 0) return;
    sync(expandTilde(gtk_editable_get_text(GTK_EDITABLE(jd->entry))));
  });
  compat::presentAlert(jd->dialog);
  return jd->dialog;
}

}  // namespace qlm::ui
