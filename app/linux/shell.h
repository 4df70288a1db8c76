// The application shell: the single-instance desktop application, its
// start-up (data directory, log, core, snapshot watcher), its activations
// and its shutdown. Main thread only.
//
// Lifecycle: a foreground start shows the main window; closing it while
// signed out quits, while signed in only hides it (the application is held
// and syncing goes on). A "--background" start shows no window: signed
// out it quits at once; signed in its first activation is swallowed and
// later ones show the window. When the core cannot start, only the
// start-error window shows. Quitting (the Quit action, SIGTERM or SIGINT,
// closing as above) runs shutdown, which stops the watcher and the core.
#pragma once

#include <adwaita.h>

#include <memory>
#include <optional>
#include <string>

#include "app/linux/options.h"
#include "app/linux/prefs.h"
#include "app/linux/state.h"
#include "core/app/app.h"

namespace qlm::ui {

class Window;

// The shell's application record (the core's own object is qlm::App).
struct App {
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AdwApplication* adw = nullptr;
  Options opts;
  std::unique_ptr<qlm::App> core;  // set once it has opened and started
  std::unique_ptr<State> st;       // set once the core has started
  std::unique_ptr<Window> win;     // created on the first activation that needs it
  std::optional<Error> openErr;    // why the core did not start
  UiPrefs prefs;
  bool logOpen = false;       // the log file is open
  bool skipActivate = false;  // swallow the first activation (background start)
  bool quitting = false;      // a caught signal asked to quit
};

// Runs the program with the parsed arguments; returns the exit status.
// `messagesDebug` is G_MESSAGES_DEBUG as it was at process start.
int runShell(const ParsedArgs& args, const std::string& messagesDebug);

// The window shown instead of the main window when the core did not start.
GtkWidget* showStartError(App& app);

}  // namespace qlm::ui
