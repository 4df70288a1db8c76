// quillmoor: the desktop program. Checks the toolkit versions, reads the
// command line and runs the application shell.
#include <adwaita.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/linux/options.h"
#include "app/linux/shell.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Ends the process when GTK or libadwaita is older than the program needs.
void checkLibraries() {
  using qlm::ui::LibVersion;
  LibVersion gtk{gtk_get_major_version(), gtk_get_minor_version(), gtk_get_micro_version()};
  LibVersion adw{adw_get_major_version(), adw_get_minor_version(), adw_get_micro_version()};
  if (auto problem = qlm::ui::libraryProblem(gtk, adw)) {
    std::fputs(problem->c_str(), stderr);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Noted before anything else: whether GLib's information and debug
  // messages go to the log.
  const std::string messagesDebug = env("G_MESSAGES_DEBUG");
  ::signal(SIGPIPE, SIG_IGN);  // a peer closing a socket must not end the program

  checkLibraries();

  qlm::ui::ArgsEnv e{env("QLM_SERVICE"), env("QLM_DATA"), g_get_user_data_dir()};
  qlm::ui::ParsedArgs args = qlm::ui::parseArgs(std::vector<std::string>(argv, argv + argc), e);
  if (args.showVersion) {
    std::fputs(qlm::ui::versionText().c_str(), stdout);
    return 0;
  }
  return qlm::ui::runShell(args, messagesDebug);
}
