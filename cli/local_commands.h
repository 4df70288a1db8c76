// The commands of qlm that act on this computer: its folders, its recovered
// files and its name.
//
//   check PATH                 can PATH be synced? (JSON; exit 1 when not)
//   add PATH                   sync PATH as a new folder
//   join FOLDER-ID PATH        sync at PATH a folder another computer offers
//   remove FOLDER-ID           stop syncing a folder (its files stay)
//   recovered                  the copies in the trash, newest first
//   restore TRASH-PATH         put a copy back into its folder
//   delete-recovered TRASH-PATH  delete a copy now
//   rename NAME                rename this computer
//   pause [FOLDER-ID]          pause one folder, or every folder
//   resume [FOLDER-ID]         resume one folder, or every folder
//
// Each is handed to the `qlm run` serving the data directory over its
// control socket, as "local " and a JSON object. The commands that only read
// or touch the data directory also run without one; add, join and remove
// need the running engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace qlm {

class App;

struct LocalRequest {
  std::string op;
  std::vector<std::string> args;
};

// An answer: the JSON text to print, and whether the command succeeded
// (a `check` that finds a problem prints its JSON and fails).
struct LocalAnswer {
  std::string json;
  bool ok = true;
};

// Whether `command` is one of these commands.
bool isLocalCommand(std::string_view command);
// How many arguments `command` takes.
size_t localCommandArgs(std::string_view command);
// Whether the last argument of `command` may be left out (it is then "").
bool localLastArgOptional(std::string_view command);
// Whether `command` needs a running `qlm run`.
bool localCommandNeedsEngine(std::string_view command);
// The arguments of `command` that name files or folders.
bool localArgIsPath(std::string_view command, size_t index);

std::string encodeLocalRequest(const LocalRequest& req);
Result<LocalRequest> decodeLocalRequest(std::string_view line);

// The control socket's answer line for `a` ("ok: ", "no: " or "error: "
// and the text), and the reverse.
std::string localAnswerLine(const Result<LocalAnswer>& a);
Result<LocalAnswer> parseLocalAnswerLine(std::string_view line);

// Runs `req` on `app`.
Result<LocalAnswer> runLocalRequest(App& app, const LocalRequest& req);

}  // namespace qlm
