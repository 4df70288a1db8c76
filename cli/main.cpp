// qlm: the headless front end. It runs the same core as the desktop
// program, for servers, NAS boxes and end-to-end tests.
//
//   qlm [--data DIR] snapshot      print the snapshot as JSON and exit
//   qlm [--data DIR] identity      print this device's ID and public key
//   qlm [--data DIR] run [flags]   run until SIGTERM or SIGINT
//   qlm [--data DIR] check | add | join | remove | recovered | restore |
//       delete-recovered | rename | pause | resume   this computer's
//                                        folders, recovered files and name
//                                        (usage below)
//   qlm [--data DIR] [--service URL] email-code | sign-in | sign-out |
//       remove-device | delete-account   account commands (usage below)
//   qlm --version
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/account_commands.h"
#include "cli/control_socket.h"
#include "cli/local_commands.h"
#include "core/app/app.h"
#include "core/app/data_lock.h"
#include "core/app/datadir.h"
#include "core/base/crypto.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"

namespace {

using namespace qlm;

const char kUsage[] =
    "usage: qlm [--data DIR] COMMAND\n"
    "\n"
    "commands:\n"
    "  snapshot   print the current state as JSON (of the running qlm, if one\n"
    "             runs on the data directory)\n"
    "  identity   print this device's ID and public key as JSON\n"
    "  run        run the sync engine until SIGTERM or SIGINT\n"
    "\n"
    "folders, recovered files and this computer's name (handed to the running\n"
    "qlm; check, recovered, restore, delete-recovered, rename, pause and resume\n"
    "also work without one); each prints JSON, or the error on standard error,\n"
    "and exits with 1 on an error:\n"
    "  check PATH                   whether PATH can be synced (exit 1 if not)\n"
    "  add PATH                     sync PATH as a new folder\n"
    "  join FOLDER-ID PATH          sync a folder another computer offers at PATH\n"
    "  remove FOLDER-ID             stop syncing a folder (its files stay)\n"
    "  recovered                    list recovered files, newest first\n"
    "  restore TRASH-PATH           put a recovered file back into its folder\n"
    "  delete-recovered TRASH-PATH  delete a recovered file now\n"
    "  rename NAME                  rename this computer\n"
    "  pause [FOLDER-ID]            pause a folder, or every folder: nothing is\n"
    "                               pulled or served until it is resumed\n"
    "  resume [FOLDER-ID]           resume a folder, or every folder\n"
    "\n"
    "account commands (handed to the running qlm, if one runs on the data\n"
    "directory; --service URL names the mesh service, QLM_ACCOUNT the account\n"
    "service):\n"
    "  email-code ADDRESS                    e-mail a one-time sign-in code\n"
    "  sign-in ADDRESS --code CODE           sign in with the code\n"
    "  sign-in --provider ID                 sign in in a browser: prints the address\n"
    "                                        to open, then waits for the sign-in\n"
    "  sign-in ADDRESS --password-stdin      sign in with the password read from\n"
    "                                        standard input (one line)\n"
    "  sign-in ADDRESS --code CODE --password-stdin\n"
    "                                        sign in and set a new password\n"
    "  sign-out                              sign this computer out\n"
    "  remove-device ID                      take another computer off the account\n"
    "  delete-account                        delete the account and sign every\n"
    "                                        computer out\n"
    "\n"
    "options of run:\n"
    "  --lan-port N        TCP port of the LAN listener (0 default, <0 none)\n"
    "  --beacon-port N     UDP port of LAN beacons (0 default, <0 none)\n"
    "  --udp-port N        UDP port for internet paths (0 default, <0 none)\n"
    "  --lan-host ADDR     address the LAN listener binds to\n"
    "  --any-ports         let the system choose the listener and UDP ports\n"
    "  --stun LIST         STUN servers, host:port separated by commas (\"\" for none)\n"
    "  --no-port-map       no router port mapping\n"
    "  --no-birthday       never use the birthday method\n"
    "  --force-relay-only  no LAN links: the LAN listener closes every connection\n"
    "                      and no LAN address is dialled\n"
    "  --no-beacons        no LAN beacons\n"
    "  --no-peer-relay     never link through another computer, nor relay for others\n"
    "  --direct-retry S    try a device linked only through a relay for a direct\n"
    "                      path every S seconds (600 by default)\n"
    "  --clock-offset S    add S seconds (may be negative) to every wall-clock\n"
    "                      reading of the engine, as if this computer's clock\n"
    "                      were set apart (for tests)\n";

struct Args {
  std::string dataDir;
  std::string command;
  std::vector<std::string> params;  // the command's own arguments
  std::string code;
  bool codeGiven = false;
  bool passwordStdin = false;
  std::string provider;  // sign-in --provider
  AppOptions opt;
};

int usageError(const std::string& msg) {
  std::fprintf(stderr, "qlm: %s\n\n%s", msg.c_str(), kUsage);
  return 2;
}

constexpr long long kMaxClockOffset = 100LL * 366 * 24 * 3600;

bool parseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < -65535 || v > 65535) return false;
  out = static_cast<int>(v);
  return true;
}

// Parses the command line; returns an exit status, or -1 to go on.
int parseArgs(int argc, char** argv, Args& a) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool hasValue = false;
    if (hasPrefix(arg, "--") && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      hasValue = true;
    }
    auto needValue = [&](std::string& out) -> bool {
      if (hasValue) {
        out = value;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    auto intFlag = [&](int& out) -> int {
      std::string v;
      if (!needValue(v)) return usageError(arg + " needs a number");
      if (!parseInt(v, out)) return usageError(arg + ": not a port number: " + v);
      return -1;
    };
    EngineOptions& e = a.opt.Core;
    int rc = -1;
    if (arg == "--version" || arg == "-v") {
      std::printf("Quillmoor %s\n", kAppVersion);
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--data") {
      if (!needValue(a.dataDir)) return usageError("--data needs a directory");
      if (a.dataDir.empty()) return usageError("--data needs a directory");
    } else if (arg == "--service") {
      if (!needValue(a.opt.ServiceURL)) return usageError("--service needs an address");
    } else if (arg == "--lan-port") {
      rc = intFlag(e.LANPort);
    } else if (arg == "--beacon-port") {
      rc = intFlag(e.BeaconPort);
    } else if (arg == "--udp-port") {
      rc = intFlag(e.UDPPort);
    } else if (arg == "--lan-host") {
      if (!needValue(e.LANHost)) return usageError("--lan-host needs an address");
    } else if (arg == "--stun") {
      std::string v;
      if (!needValue(v)) return usageError("--stun needs a list");
      std::vector<std::string> list;
      for (const std::string& s : splitString(v, ',')) {
        std::string t = trimSpace(s);
        if (!t.empty()) list.push_back(t);
      }
      e.STUNServers = list;
    } else if (arg == "--any-ports") {
      e.AnyPorts = true;
    } else if (arg == "--no-port-map") {
      e.NoPortMap = true;
    } else if (arg == "--no-birthday") {
      e.NoBirthday = true;
    } else if (arg == "--force-relay-only") {
      e.ForceRelayOnly = true;
    } else if (arg == "--no-beacons") {
      e.NoLANBeacons = true;
    } else if (arg == "--no-peer-relay") {
      e.NoPeerRelay = true;
    } else if (arg == "--direct-retry") {
      std::string v;
      int secs = 0;
      if (!needValue(v)) return usageError("--direct-retry needs a number of seconds");
      if (!parseInt(v, secs) || secs < 1) return usageError("--direct-retry: not a number of seconds: " + v);
      e.DirectRetry = std::chrono::seconds(secs);
    } else if (arg == "--clock-offset") {
      // At most a century either way, so every reading stays in range.
      std::string v;
      char* end = nullptr;
      if (!needValue(v) || v.empty()) return usageError("--clock-offset needs a number of seconds");
      errno = 0;
      const long long secs = std::strtoll(v.c_str(), &end, 10);
      if (*end != '\0' || errno != 0 || secs < -kMaxClockOffset || secs > kMaxClockOffset) {
        return usageError("--clock-offset: not a number of seconds: " + v);
      }
      e.ClockOffset = std::chrono::seconds(secs);
    } else if (arg == "--code") {
      if (!needValue(a.code)) return usageError("--code needs the code from the e-mail");
      a.codeGiven = true;
    } else if (arg == "--provider") {
      if (!needValue(a.provider) || a.provider.empty()) return usageError("--provider needs a provider's ID");
    } else if (arg == "--password-stdin") {
      a.passwordStdin = true;
    } else if (hasPrefix(arg, "-")) {
      return usageError("unknown option " + arg);
    } else if (a.command.empty()) {
      a.command = arg;
    } else if (isAccountCommand(a.command) || isLocalCommand(a.command)) {
      a.params.push_back(arg);
    } else {
      return usageError("unexpected argument " + arg);
    }
    if (rc >= 0) return rc;
  }
  if (a.command.empty()) return usageError("no command given");
  if (a.command != "snapshot" && a.command != "run" && a.command != "identity" && !isAccountCommand(a.command) &&
      !isLocalCommand(a.command)) {
    return usageError("unknown command " + a.command);
  }
  if (isLocalCommand(a.command) && localLastArgOptional(a.command) &&
      a.params.size() + 1 == localCommandArgs(a.command)) {
    a.params.push_back("");
  }
  if (isLocalCommand(a.command) && a.params.size() != localCommandArgs(a.command)) {
    const size_t n = localCommandArgs(a.command);
    return usageError(a.command + (n == 0   ? " takes no arguments"
                                   : n == 1 ? " needs one argument"
                                            : " needs two arguments"));
  }
  if (!a.provider.empty()) {
    if (a.command != "sign-in") return usageError("--provider belongs to sign-in");
    if (a.codeGiven || a.passwordStdin) return usageError("--provider takes no --code or --password-stdin");
    if (!a.params.empty()) return usageError("sign-in --provider takes no address");
    return -1;
  }
  const size_t wanted = a.command == "email-code" || a.command == "sign-in" || a.command == "remove-device" ? 1 : 0;
  if (isAccountCommand(a.command) && a.params.size() != wanted) {
    return usageError(a.command + (wanted ? " needs one argument" : " takes no arguments"));
  }
  if (a.command == "sign-in" && !a.codeGiven && !a.passwordStdin) {
    return usageError("sign-in needs --code CODE or --password-stdin");
  }
  if ((a.codeGiven || a.passwordStdin) && a.command != "sign-in") {
    return usageError("--code and --password-stdin belong to sign-in");
  }
  return -1;
}

const char* signalText(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal";
  }
}

int runCommand(App& app) {
  // Other processes (`qlm snapshot`) see this one's live state through the
  // control socket in the data directory (the directory's lock, held since
  // openApp, keeps every other core off it).
  auto control = ControlServer::start(app.dataDir(), [&app](const std::string& cmd) -> std::string {
    if (cmd == "snapshot") return app.snapshot().toJson(2) + "\n";
    if (hasPrefix(cmd, "local ")) {
      auto req = decodeLocalRequest(cmd);
      if (!req) return localAnswerLine(req.error());
      return localAnswerLine(runLocalRequest(app, req.value()));
    }
    if (hasPrefix(cmd, "account ")) {
      auto req = decodeAccountRequest(cmd);
      if (!req) return "error: " + req.error().message() + "\n";
      auto done = runAccountRequest(app, req.value(), true);
      return done ? "ok: " + done.value() + "\n" : "error: " + done.error().message() + "\n";
    }
    return "error: unknown command\n";
  });
  if (!control) {
    logf("start failed: %s", control.error().message().c_str());
    std::fprintf(stderr, "qlm: %s\n", control.error().message().c_str());
    return 1;
  }
  Status st = app.start();
  if (!st) {
    logf("start failed: %s", st.error().message().c_str());
    std::fprintf(stderr, "qlm: %s\n", st.error().message().c_str());
    control.value()->stop();
    app.stop();
    return 1;
  }
  logf("qlm %s running (device %s, data %s)", kAppVersion, app.identity().id().c_str(), app.dataDir().c_str());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  logf("%s received; quitting", signalText(sig));
  // A browser sign-in's waiter holds a control client until the flow ends:
  // end it first, so that the control server's stop does not wait for it.
  app.cancelSignIn();
  control.value()->stop();
  app.stop();
  logf("qlm stopped");
  return 0;
}

// An account command: handed to the `qlm run` serving the data directory,
// or run on the core opened here when none does.
// sign-in --provider: prints the address to open in a browser as the first
// line at once, then waits for the sign-in's end.
int browserSignIn(const Args& a, const std::string& dir) {
  AccountRequest req;
  req.op = "sign-in";
  req.provider = a.provider;
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "qlm: %s\n", text.c_str());
    return 1;
  };
  auto answer = controlRequest(dir, encodeAccountRequest(req), std::chrono::seconds(30));
  if (answer) {
    std::string text = trimSpace(answer.value());
    if (!hasPrefix(text, "ok: ")) return fail(hasPrefix(text, "error: ") ? text.substr(7) : text);
    AccountRequest wait;
    wait.op = "sign-in-wait";
    wait.url = text.substr(4);
    std::printf("%s\n", wait.url.c_str());
    std::fflush(stdout);
    auto done = controlRequest(dir, encodeAccountRequest(wait), kBrowserSignInWait + std::chrono::seconds(30));
    if (!done) return fail(done.error().message());
    text = trimSpace(done.value());
    if (!hasPrefix(text, "ok: ")) return fail(hasPrefix(text, "error: ") ? text.substr(7) : text);
    std::printf("%s\n", text.substr(4).c_str());
    return 0;
  }
  if (!answer.error().is(kErrNotExist)) return fail(answer.error().message());
  auto app = openApp(dir, a.opt);
  if (!app) return fail(app.error().message());
  (void)openLogFile(joinPath(dir, "qlmplus.log"));
  auto url = app.value()->beginSignIn(a.provider);
  if (!url) {
    app.value()->stop();
    return fail(url.error().message());
  }
  std::printf("%s\n", url.value().c_str());
  std::fflush(stdout);
  Status st = app.value()->waitSignIn(url.value(), kBrowserSignInWait);
  std::string account = accountJson(*app.value());
  app.value()->stop();
  if (!st) return fail(st.error().message());
  std::printf("%s\n", account.c_str());
  return 0;
}

int accountCommand(const Args& a, const std::string& dir) {
  if (!a.provider.empty()) return browserSignIn(a, dir);
  AccountRequest req;
  req.op = a.command;
  if (a.command == "remove-device") {
    req.id = a.params[0];
  } else if (!a.params.empty()) {
    req.email = a.params[0];
  }
  req.code = a.code;
  if (a.passwordStdin) {
    // One line, exactly as typed: only the line end is dropped.
    char buf[4096];
    if (std::fgets(buf, sizeof buf, stdin)) req.password = buf;
    wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (hasSuffix(req.password, "\n")) req.password.pop_back();
    if (hasSuffix(req.password, "\r")) req.password.pop_back();
    if (req.password.empty()) {
      std::fprintf(stderr, "qlm: no password on standard input\n");
      return 1;
    }
  }
  std::string line = encodeAccountRequest(req);
  auto answer = controlRequest(dir, line, std::chrono::minutes(3));
  wipeString(line);
  if (answer) {
    std::string text = trimSpace(answer.value());
    if (hasPrefix(text, "ok: ")) {
      std::printf("%s\n", text.substr(4).c_str());
      return 0;
    }
    std::fprintf(stderr, "qlm: %s\n", hasPrefix(text, "error: ") ? text.substr(7).c_str() : text.c_str());
    return 1;
  }
  if (!answer.error().is(kErrNotExist)) {
    std::fprintf(stderr, "qlm: %s\n", answer.error().message().c_str());
    return 1;
  }
  auto app = openApp(dir, a.opt);
  if (!app) {
    std::fprintf(stderr, "qlm: %s\n", app.error().message().c_str());
    return 1;
  }
  (void)openLogFile(joinPath(dir, "qlmplus.log"));
  auto done = runAccountRequest(*app.value(), req, false);
  app.value()->stop();
  if (!done) {
    std::fprintf(stderr, "qlm: %s\n", done.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", done.value().c_str());
  return 0;
}

// One of this computer's commands: handed to the `qlm run` serving the data
// directory, or, for those that need no engine, run on the core opened here.
int localCommand(const Args& a, const std::string& dir) {
  LocalRequest req;
  req.op = a.command;
  req.args = a.params;
  for (size_t i = 0; i < req.args.size(); ++i) {
    // Paths are taken against this command's directory, not the server's.
    if (!localArgIsPath(req.op, i) || req.args[i].empty()) continue;
    auto abs = absPath(req.args[i]);
    if (!abs) {
      std::fprintf(stderr, "qlm: %s\n", abs.error().message().c_str());
      return 1;
    }
    req.args[i] = abs.value();
  }
  Result<LocalAnswer> answer = Error("no answer");
  auto line = controlRequest(dir, encodeLocalRequest(req), std::chrono::minutes(3));
  if (line) {
    answer = parseLocalAnswerLine(trimSpace(line.value()));
  } else if (!line.error().is(kErrNotExist)) {
    answer = line.error();
  } else if (localCommandNeedsEngine(req.op)) {
    answer = Error(strf("no qlm is running on %s; start it with qlm run", dir.c_str()));
  } else {
    auto app = openApp(dir, a.opt);
    if (!app) {
      std::fprintf(stderr, "qlm: %s\n", app.error().message().c_str());
      return 1;
    }
    (void)openLogFile(joinPath(dir, "qlmplus.log"));
    answer = runLocalRequest(*app.value(), req);
    app.value()->stop();
  }
  if (!answer) {
    std::fprintf(stderr, "qlm: %s\n", answer.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", answer.value().json.c_str());
  return answer.value().ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Termination signals are taken by sigwait in the main thread; block them
  // before any thread starts so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Args a;
  int rc = parseArgs(argc, argv, a);
  if (rc >= 0) return rc;
  // Every command but run uses the data directory for a moment only.
  a.opt.ForCommand = a.command != "run";

  auto dir = a.dataDir.empty() ? defaultDataDir() : absoluteDataDir(a.dataDir);
  if (!dir) {
    std::fprintf(stderr, "qlm: %s\n", dir.error().message().c_str());
    return 1;
  }
  if (a.command == "identity") {
    // A fresh directory gets its key here: under the lock, so that a core
    // starting at the same moment does not make a second one. A core that
    // holds the lock made the key when it started; a directory that cannot
    // be locked (read-only) may still have a key to read.
    auto lock = lockDataDir(dir.value(), DataDirUse::command);
    auto id = loadIdentity(dir.value());
    if (!id) {
      std::fprintf(stderr, "qlm: %s\n", id.error().message().c_str());
      return 1;
    }
    std::printf("{\"device_id\": \"%s\", \"pub\": \"%s\"}\n", id.value()->id().c_str(),
                pubText(id.value()->pub()).c_str());
    return 0;
  }
  if (isAccountCommand(a.command)) return accountCommand(a, dir.value());
  if (isLocalCommand(a.command)) return localCommand(a, dir.value());
  if (a.command == "snapshot") {
    // A running qlm answers with its live state; otherwise the state on disk.
    auto live = controlRequest(dir.value(), "snapshot");
    if (live) {
      std::fputs(live.value().c_str(), stdout);
      return 0;
    }
    if (!live.error().is(kErrNotExist)) {
      std::fprintf(stderr, "qlm: %s\n", live.error().message().c_str());
      return 1;
    }
  }
  // A second core on the directory (another `qlm run`, the desktop
  // program) is refused here by the data directory's lock.
  auto app = openApp(dir.value(), a.opt);
  if (!app) {
    std::fprintf(stderr, "qlm: %s\n", app.error().message().c_str());
    return 1;
  }
  if (a.command == "snapshot") {
    std::printf("%s\n", app.value()->snapshot().toJson(2).c_str());
    return 0;
  }
  if (Status st = openLogFile(joinPath(dir.value(), "qlmplus.log")); st) setLogMirror(true);
  return runCommand(*app.value());
}
