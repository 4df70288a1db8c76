// The desktop portal's Background interface: inside a sandbox it grants
// the program permission to keep running with no window open and keeps
// its login item. One request is a call of "RequestBackground" on the
// session bus; its answer is the "Response" signal of the request object.
//
// portalBackground blocks and is called on a worker: the answer is
// received on a GLib main context of the worker's own, never on the
// window's main loop. Only the portal itself can answer: signals from any
// other sender are ignored. Safe from any thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace qlm::ui {

// How long the user's answer is waited for.
inline constexpr std::chrono::milliseconds kPortalLimit = std::chrono::seconds(120);

// The errors of a request that got no answer in time, or a refusal (also
// an answer that cannot be read, or one that grants another login state).
inline constexpr const char* kNoAnswerText = "No answer from the desktop.";
inline constexpr const char* kNotAllowedText = "Starting at login was not allowed.";

// "qlm" and the time in nanoseconds since the Unix epoch.
std::string handleToken(std::chrono::system_clock::time_point now);

// The path of the request object that the portal makes for the caller
// with unique bus name `uniqueName` and the handle token `token`.
std::string backgroundRequestPath(std::string_view uniqueName, std::string_view token);

// The command the portal starts at login: the installed program's name
// and "--background".
std::vector<std::string> backgroundCommandLine();

// Reads a "Response" signal's parameters for a request that asked for
// `autostart`: success when the code is 0 and the results, if they say,
// grant that state. Anything else, an answer of another shape included,
// is the refusal.
Status decodeBackgroundAnswer(GVariant* params, bool autostart);

// Asks the portal for permission to run in the background and to start at
// login when `autostart`. Without `wait` it returns once the portal took
// the request (the user may still be asked). With `wait` it returns the
// user's answer, or kNoAnswerText when none came within `limit`.
Status portalBackground(bool autostart, bool wait, std::chrono::milliseconds limit = kPortalLimit);

// Ends every request under way and every later one at once (at shutdown,
// so that no worker keeps the program waiting).
void cancelPortalRequests();

}  // namespace qlm::ui
