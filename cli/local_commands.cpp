/*
 * Describes the folder, recovery and device commands in one table and runs them on an App. The
 * queries about a command and the checks on a decoded request read that table. A request travels
 * as a prefixed JSON line, runLocalRequest carries it out, and its answer goes back as text tagged
 * ok, no or error, which parseLocalAnswerLine turns into a result again. runLocalRequest indexes
 * the arguments without counting them, so a request has to hold as many as the table says, which
 * decodeLocalRequest ensures.
 */
#include "cli/local_commands.h"

#include <functional>
#include <optional>

#include "core/app/app.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/text.h"

namespace qlm {
namespace {

constexpr std::string_view kLinePrefix = "local ";

struct CommandInfo {
  std::string_view name;
  // Counts an optional last argument too: "pause" has 1, and leaving the folder out means sending
  // one empty string.
  size_t args;
  bool needsEngine;
  int pathArg;                // index of the argument naming a file or folder, or -1
  bool lastOptional = false;  // the last argument may be left out ("")
};

// A new command needs a row here and a branch in runLocalRequest; without the row decoding refuses
// it, and without the branch it ends in the unknown command error.
constexpr CommandInfo kCommands[] = {
    {"check", 1, false, 0},
    {"add", 1, true, 0},
    {"join", 2, true, 1},
    {"remove", 1, true, -1},
    {"recovered", 0, false, -1},
    {"restore", 1, false, 0},
    {"delete-recovered", 1, false, 0},
    {"rename", 1, false, -1},
    {"pause", 1, false, -1, true},
    {"resume", 1, false, -1, true},
};

const CommandInfo* find(std::string_view op) {
  for (const CommandInfo& c : kCommands) {
    if (c.name == op) return &c;
  }
  return nullptr;
}

// Gives a copy of the first match, so it stays usable after the snapshot is gone or the folder is
// removed.
std::optional<FolderView> folderWhere(App& app, const std::function<bool(const FolderView&)>& pred) {
  for (const FolderView& f : app.snapshot().Folders) {
    if (pred(f)) return f;
  }
  return std::nullopt;
}

// Finds the folder by comparing its Dir with the cleaned path as text, so a different spelling of
// the same place does not match.
Result<LocalAnswer> folderAnswer(App& app, const std::string& path) {
  const std::string p = cleanPath(path);
  auto f = folderWhere(app, [&](const FolderView& v) { return v.Dir == p; });
  if (!f) return Error("the folder was added but is not listed");
  return LocalAnswer{f->toJson(2)};
}

Result<LocalAnswer> recoveredAnswer(App& app) {
  OrderedJson list = OrderedJson::array();
  for (const RecoveredFile& r : app.recovered()) {
    OrderedJson j;
    j["path"] = r.CopyPath;
    j["folder"] = r.FolderLabel;
    j["folder_id"] = r.FolderID;
    j["rel"] = r.Rel;
    j["name"] = r.Name;
    j["when"] = r.When;
    j["size"] = r.Size;
    j["expires"] = r.Expires;
    list.push_back(std::move(j));
  }
  return LocalAnswer{dumpJson(list, 2)};
}

std::string oneField(const char* key, const std::string& value) {
  OrderedJson j;
  j[key] = value;
  return dumpJson(j, 2);
}

}  // namespace

bool isLocalCommand(std::string_view command) { return find(command) != nullptr; }

// An unknown command gives 0, just as "recovered" does; isLocalCommand tells the two apart.
size_t localCommandArgs(std::string_view command) {
  const CommandInfo* c = find(command);
  return c ? c->args : 0;
}

bool localCommandNeedsEngine(std::string_view command) {
  const CommandInfo* c = find(command);
  return c && c->needsEngine;
}

bool localLastArgOptional(std::string_view command) {
  const CommandInfo* c = find(command);
  return c && c->lastOptional;
}

bool localArgIsPath(std::string_view command, size_t index) {
  const CommandInfo* c = find(command);
  // The sign is tested before the cast, since -1 would become the largest size_t. For "join" only
  // index 1 is a path.
  return c && c->pathArg >= 0 && static_cast<size_t>(c->pathArg) == index;
}

// Pausing without naming a folder gives: local {"op":"pause","args":[""]}
std::string encodeLocalRequest(const LocalRequest& req) {
  OrderedJson j = {{"op", req.op}, {"args", req.args}};
  return std::string(kLinePrefix) + dumpJson(j);
}

Result<LocalRequest> decodeLocalRequest(std::string_view line) {
  if (!hasPrefix(line, kLinePrefix)) return Error("not a local command");
  auto j = parseJson(line.substr(kLinePrefix.size()));
  if (!j) return j.error();
  const Json& v = j.value();
  // Each contains test has to come before its lookup, because a const JSON object must not be
  // indexed with a missing key.
  if (!v.is_object() || !v.contains("op") || !v["op"].is_string() || !v.contains("args") || !v["args"].is_array()) {
    return Error("not a local command");
  }
  LocalRequest r;
  r.op = v["op"].get<std::string>();
  for (const Json& a : v["args"]) {
    if (!a.is_string()) return Error("not a local command");
    r.args.push_back(a.get<std::string>());
  }
  const CommandInfo* c = find(r.op);
  if (!c) return Error("unknown command " + goQuote(r.op));
  // The count must match exactly, optional argument included, as runLocalRequest reads args[0] and
  // args[1] on the strength of it.
  if (r.args.size() != c->args) return Error(strf("%s takes %zu arguments", r.op.c_str(), c->args));
  return r;
}

std::string localAnswerLine(const Result<LocalAnswer>& a) {
  if (!a) return "error: " + a.error().message() + "\n";
  return (a.value().ok ? "ok: " : "no: ") + a.value().json + "\n";
}

Result<LocalAnswer> parseLocalAnswerLine(std::string_view line) {
  // The text after the four-character tag is kept as it is, including the line end that
  // localAnswerLine added; only error texts are trimmed.
  if (hasPrefix(line, "ok: ")) return LocalAnswer{std::string(line.substr(4)), true};
  if (hasPrefix(line, "no: ")) return LocalAnswer{std::string(line.substr(4)), false};
  if (hasPrefix(line, "error: ")) return Error(trimSpace(line.substr(7)));
  return Error("unexpected answer from qlm run: " + goQuote(trimSpace(line)));
}

Result<LocalAnswer> runLocalRequest(App& app, const LocalRequest& req) {
  const std::string& op = req.op;
  if (op == "check") {
    FolderCheck c = app.checkFolder(req.args[0]);
    OrderedJson j;
    j["path"] = req.args[0];
    j["problem"] = c.problem;
    j["note"] = c.note;
    // A folder with a problem is an answer and not an error: ok is false, the line is tagged "no:
    // ", and the JSON says what is wrong.
    return LocalAnswer{dumpJson(j, 2), c.problem.empty()};
  }
  if (op == "add") {
    QLM_TRY(app.addFolder(req.args[0]));
    return folderAnswer(app, req.args[0]);
  }
  if (op == "join") {
    QLM_TRY(app.joinFolder(req.args[0], req.args[1]));
    return folderAnswer(app, req.args[1]);
  }
  if (op == "remove") {
    const std::string& id = req.args[0];
    // Looked up before the removal, because the answer still needs the label and path afterwards.
    auto f = folderWhere(app, [&](const FolderView& v) { return v.ID == id; });
    if (!f) return Error(strf("No folder with the ID %s is synced on this computer.", goQuote(id).c_str()));
    app.removeFolder(id);
    OrderedJson j;
    j["removed"] = id;
    j["label"] = f->Label;
    j["path"] = f->Dir;
    return LocalAnswer{dumpJson(j, 2)};
  }
  if (op == "pause" || op == "resume") {
    const std::string& id = req.args[0];
    const bool pause = op == "pause";
    QLM_TRY(app.setPaused(id, pause));
    OrderedJson list = OrderedJson::array();
    for (const FolderView& f : app.snapshot().Folders) {
      // An empty ID lets every folder through, so the answer lists them all; otherwise it lists
      // just the one named. The snapshot is taken after the change, so it is the later status that
      // is reported.
      if (!id.empty() && f.ID != id) continue;
      list.push_back({{"id", f.ID}, {"label", f.Label}, {"status", f.StatusText}});
    }
    OrderedJson j;
    j[pause ? "paused" : "resumed"] = std::move(list);
    return LocalAnswer{dumpJson(j, 2)};
  }
  if (op == "recovered") return recoveredAnswer(app);
  if (op == "restore") {
    auto to = app.restoreRecovered(req.args[0]);
    if (!to) return to.error();
    return LocalAnswer{oneField("restored", to.value())};
  }
  if (op == "delete-recovered") {
    QLM_TRY(app.deleteRecovered(req.args[0]));
    return LocalAnswer{oneField("deleted", req.args[0])};
  }
  if (op == "rename") {
    QLM_TRY(app.renameDevice(req.args[0]));
    // The name is read back from the snapshot, so the answer shows what the App now holds and not
    // the argument as typed.
    return LocalAnswer{oneField("name", app.snapshot().DeviceName)};
  }
  return Error("unknown command " + goQuote(op));
}

}  // namespace qlm
