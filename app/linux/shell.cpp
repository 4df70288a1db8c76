#include "app/linux/shell.h"

#include <glib-unix.h>
#include <signal.h>

#include <vector>

#include "app/linux/about.h"
#include "app/linux/async.h"
#include "app/linux/autostart.h"
#include "app/linux/compat.h"
#include "app/linux/glib_log.h"
#include "app/linux/gobj.h"
#include "app/linux/portal_background.h"
#include "app/linux/resources.h"
#include "app/linux/style.h"
#include "app/linux/window.h"
#include "core/app/datadir.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"

namespace qlm::ui {

App::App() = default;
App::~App() {
  // The window goes first: its handlers read the State and the core.
  win.reset();
  st.reset();
  core.reset();
  if (adw) g_object_unref(adw);
}

namespace {

void addActions(App& app) {
  GActionMap* map = G_ACTION_MAP(app.adw);
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  connect(quit, "activate", [&app](GSimpleAction*, GVariant*) { g_application_quit(G_APPLICATION(app.adw)); });
  g_action_map_add_action(map, G_ACTION(quit));
  g_object_unref(quit);
  GSimpleAction* about = g_simple_action_new("about", nullptr);
  connect(about, "activate", [&app](GSimpleAction*, GVariant*) { showAbout(app); });
  g_action_map_add_action(map, G_ACTION(about));
  g_object_unref(about);

  const char* quitKeys[] = {"<Control>q", nullptr};
  const char* closeKeys[] = {"<Control>w", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(app.adw), "app.quit", quitKeys);
  gtk_application_set_accels_for_action(GTK_APPLICATION(app.adw), "window.close", closeKeys);
}

// SIGTERM and SIGINT: log once and quit from the main loop. The sources
// stay installed, so a second signal during shutdown is caught as well.
void catchSignals(App& app) {
  struct Caught {
    App* app;
    int sig;
  };
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, sig,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Caught*>(data);
          if (c->app->quitting) return G_SOURCE_CONTINUE;
          c->app->quitting = true;
          logf("%s received; quitting", c->sig == SIGTERM ? "terminated" : "interrupt");
          App* app = c->app;
          postToMain([app] { g_application_quit(G_APPLICATION(app->adw)); });
          return G_SOURCE_CONTINUE;
        },
        new Caught{&app, sig}, [](gpointer data) { delete static_cast<Caught*>(data); });
  }
}

void onStartup(App& app, const std::string& messagesDebug) {
  loadStyle();
  addActions(app);

  const std::string& dir = app.opts.dataDir;
  (void)mkdirAll(dir, 0700);  // a failure shows when the core opens
  installGlibLog(GlibLog(messagesDebug));
  // Opening rotates a log past 4 MiB to "qlmplus.log.old" first; the log
  // also rotates while running, so a long background run stays bounded.
  app.logOpen = openLogFile(joinPath(dir, "qlmplus.log")).ok();

  app.prefs = loadPrefs(dir);

  AppOptions opt;
  opt.ServiceURL = app.opts.service;
  opt.Core.STUNServers = app.opts.stun;
  opt.Core.NoPortMap = app.opts.noPortMap;
  opt.Core.NoLANBeacons = app.opts.noBeacons;
  opt.Core.NoBirthday = app.opts.noBirthday;
  auto core = openApp(dir, opt);
  if (!core) {
    logf("core did not start: %s", core.error().message().c_str());
    app.openErr = core.error();
    return;
  }
  if (Status st = core.value()->start(); !st) {
    logf("core did not start: %s", st.error().message().c_str());
    app.openErr = st.error();
    core.value()->stop();
    return;
  }

  logf("Quillmoor %s started (%s)", kAppVersion, dir.c_str());
  app.core = std::move(core.value());
  app.st = std::make_unique<State>(*app.core);
  app.st->start();

  g_application_hold(G_APPLICATION(app.adw));
  catchSignals(app);

  if (!app.opts.background || app.st->snap().SignedIn) {
    // In a sandbox: the permission to run with no window, and the login
    // item as the user last chose it.
    requestBackground(app.prefs.Autostart);
  } else {
    // Started at login while signed out: there is nothing to sync. The
    // quit waits for the main loop: a background start runs this handler
    // before the application runs, and a run refuses to begin after a quit.
    GApplication* adw = G_APPLICATION(app.adw);
    postToMain([adw] { g_application_quit(adw); });
  }
}

void onActivate(App& app) {
  if (app.skipActivate) {
    app.skipActivate = false;  // the first activation of a background start
    return;
  }
  if (app.openErr) {
    showStartError(app);
    return;
  }
  if (!app.win) app.win = std::make_unique<Window>(app);
  gtk_window_present(app.win->window());
}

void onShutdown(App& app) {
  if (app.st) app.st->stop();
  if (app.core) app.core->stop();
  cancelPortalRequests();  // a worker may be waiting for the desktop's answer
  joinWorkers();
  logf("Quillmoor stopped");
  if (app.logOpen) {
    closeLogFile();
    app.logOpen = false;
  }
}

}  // namespace

GtkWidget* showStartError(App& app) {
  GtkWidget* win = adw_application_window_new(GTK_APPLICATION(app.adw));
  gtk_window_set_title(GTK_WINDOW(win), "Quillmoor");
  gtk_window_set_default_size(GTK_WINDOW(win), 480, 360);
  GtkWidget* status = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(status), "dialog-error-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(status), "Quillmoor Could Not Start");
  adw_status_page_set_description(ADW_STATUS_PAGE(status), app.openErr ? app.openErr->message().c_str() : "");
  GtkWidget* view = compat::newToolbarView(status);
  compat::toolbarAddTop(view, adw_header_bar_new());
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(win), view);
  connect(win, "close-request", [&app](GtkWindow*) -> gboolean {
    g_application_quit(G_APPLICATION(app.adw));
    return FALSE;
  });
  gtk_window_present(GTK_WINDOW(win));
  return win;
}

int runShell(const ParsedArgs& args, const std::string& messagesDebug) {
  registerResources();
  App app;
  app.opts = args.opts;
  app.skipActivate = args.opts.background;
  app.adw = adw_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_set_application_name("Quillmoor");
  g_set_prgname(kAppId);
  connect(app.adw, "startup", [&app, messagesDebug](GApplication*) { onStartup(app, messagesDebug); });
  connect(app.adw, "activate", [&app](GApplication*) { onActivate(app); });
  connect(app.adw, "shutdown", [&app](GApplication*) { onShutdown(app); });

  if (args.opts.background) {
    // A start at login never pops up the window of a copy already running.
    GError* err = nullptr;
    if (g_application_register(G_APPLICATION(app.adw), nullptr, &err)) {
      if (g_application_get_is_remote(G_APPLICATION(app.adw))) {
        // The process ends now; the application object is left to it, as
        // GLib expects a registered application to be freed only after a run.
        app.adw = nullptr;
        return 0;
      }
    } else {
      g_error_free(err);
    }
  }

  std::vector<char*> argv;
  for (const std::string& a : args.passOn) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(app.adw), static_cast<int>(argv.size()) - 1, argv.data());
}

}  // namespace qlm::ui
