// The autostart desktop entry that starts the program at login without a
// window: its text, the quoting of the program's path in its "Exec" key,
// and how an entry found on disk reads (on or off). Pure.
#pragma once

#include <string>
#include <string_view>

namespace qlm::ui {

// `path` as one argument of an "Exec" key: unchanged when it holds none of
// the characters that need quoting; otherwise in double quotes, with
// backslash, double quote, backquote and "$" escaped for the argument, then
// every backslash doubled for the string value, "%" written "%%", and a
// newline or carriage return written "\n" or "\r" (so that no path can end
// the line and add keys of its own).
std::string desktopQuote(std::string_view path);

// The entry's nine lines, each ended by a newline. `exe` is the program's
// own path; it is started with "--background".
std::string autostartEntry(std::string_view exe);

// Whether an entry with this text starts the program: off when it holds
// "Hidden=true" or "X-GNOME-Autostart-enabled=false" anywhere.
bool autostartEntryOn(std::string_view text);

}  // namespace qlm::ui
