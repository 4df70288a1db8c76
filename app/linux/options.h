// What the command line and the environment decide, and the check of the
// toolkit versions that runs before the command line is read. Pure: no
// GTK, no process state; main.cpp feeds in argv, the environment and the
// running library versions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qlm::ui {

struct Options {
  bool background = false;  // started at login: no window at start
  std::string service;      // service address override; "" = the configuration's
  std::string dataDir;      // the data directory, absolute
  // Network options for development and tests (the core's defaults when
  // not given): "--stun LIST" (host:port separated by commas; "" for
  // none), "--no-port-map", "--no-beacons", "--no-birthday".
  std::optional<std::vector<std::string>> stun;
  bool noPortMap = false;
  bool noBeacons = false;
  bool noBirthday = false;
};

// The environment values parseArgs reads.
struct ArgsEnv {
  std::string service;      // $QLM_SERVICE, "" when unset
  std::string data;         // $QLM_DATA, "" when unset
  std::string userDataDir;  // the user data directory (g_get_user_data_dir)
};

struct ParsedArgs {
  Options opts;
  // The arguments for the application run: the program path first, then
  // every argument the shell did not take, unchanged and in order.
  std::vector<std::string> passOn;
  bool showVersion = false;  // "--version": print the version and exit 0
};

// Reads the arguments (args[0] is the program path). A relative data
// directory is made absolute against the current directory.
ParsedArgs parseArgs(const std::vector<std::string>& args, const ArgsEnv& env);

// "Quillmoor 1.0.7\n".
std::string versionText();

struct LibVersion {
  unsigned major = 0, minor = 0, micro = 0;
};

// The message for standard error when GTK or libadwaita is older than the
// program was written for, or nothing when both will do.
std::optional<std::string> libraryProblem(LibVersion gtk, LibVersion adw);

}  // namespace qlm::ui
