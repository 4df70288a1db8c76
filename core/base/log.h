// The process-wide log. Every line starts with the local date and time to
// the microsecond ("2006/01/02 15:04:05.000000 "). Debug lines are written
// only when QLM_DEBUG is exactly "1" when the process starts, each with the
// prefix "debug: ". Lines go to stderr until a file is opened, and to
// stderr as well when mirroring is on. Safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "core/base/result.h"

namespace qlm {

// Opens `path` for appending (mode 0600). A file over 4 MiB is first
// renamed to "<path>.old"; while running, the file is rotated the same way
// whenever it passes 4 MiB.
Status openLogFile(const std::string& path);
// Closes the log file; later lines go to stderr.
void closeLogFile();
// Also copy every line to stderr while a file is open.
void setLogMirror(bool on);
// For tests: every finished line (with its time stamp and newline) also
// goes to `sink`; an empty function removes it.
void setLogSink(std::function<void(const std::string&)> sink);

bool debugEnabled();

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debugf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const std::string& text);

// "2006/01/02 15:04:05.000000" for the current local time.
std::string logTimestamp();

}  // namespace qlm
