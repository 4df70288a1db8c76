// Display formatting: the short English texts the pages make of sizes,
// counts, lists of names, times and paths. Pure functions that never fail;
// the texts do not depend on the locale (English month names, "am"/"pm",
// "." and "," as in 1,234.5). Times are shown in the local time zone.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace qlm::ui {

// The current time in milliseconds since 1970.
int64_t nowMs();

// 1234567 -> "1,234,567"; -1234 -> "-1,234".
std::string thousands(int64_t n);

// Decimal units (powers of 1000): "999 bytes", "1 KB", "1.5 KB", "1.2 GB";
// the unit is chosen before rounding, so 999,999 bytes is "1000 KB".
std::string fmtBytes(int64_t n);

// "", "a", "a and b", "a, b and c".
std::string joinAnd(const std::vector<std::string>& items);

// How long ago `ms` (milliseconds since 1970) was, seen at `nowMs`:
// "within the last hour", "5 hours ago", "3 days ago", or from 30 days on
// the local date ("5 Mar 2025").
std::string ago(int64_t ms, int64_t nowMs);
std::string ago(int64_t ms);

// A time still to go, rounded so it never pretends precision: "less than
// a minute", "about 1 minute", "about 7 minutes", "about 25 minutes",
// "about 2 hours", "about 3 days"; "" for a negative (unknown) time.
std::string aboutDuration(int64_t seconds);

// The local day and clock time of `ms`, seen at `nowMs`: "today 9:05 am",
// "yesterday 1:00 pm", or "5 Mar, 9:05 am" (no year).
std::string when(int64_t ms, int64_t nowMs);
std::string when(int64_t ms);

// `path` with the home directory `home` shortened to "~" ("~",
// "~/Documents"); unchanged when it is not inside `home` or `home` is "".
std::string tildePath(const std::string& path, const std::string& home);
std::string tildePath(const std::string& path);

// A path typed by the user: trimmed, with a leading "~" or "~/" replaced by
// `home` and the result cleaned. "~user" and relative paths stay as typed.
std::string expandTilde(std::string_view text, const std::string& home);
std::string expandTilde(std::string_view text);

// An error whose message is exactly `text`, for carrying a problem text
// through runAsync.
Error errString(std::string text);

}  // namespace qlm::ui
