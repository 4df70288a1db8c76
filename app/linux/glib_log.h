// GLib's structured log messages (from GLib, GTK and libadwaita) as lines
// of the process log: "WARN text GLIB_DOMAIN=Gtk CODE_FUNC=fn". Warnings
// and errors are always written; information and debug messages only when
// G_MESSAGES_DEBUG was set when the process started, and debug messages of
// a domain only when that variable names the domain or "all".
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace qlm::ui {

enum class LogLevel { Debug, Info, Warn, Error };

LogLevel levelOf(GLogLevelFlags flags);
const char* levelName(LogLevel level);

class GlibLog {
 public:
  // `messagesDebug` is G_MESSAGES_DEBUG as it was at process start ("" when
  // unset): a list of domains separated by white space, or "all".
  explicit GlibLog(const std::string& messagesDebug);

  // Whether a message of `level` from `domain` (null for none) is written.
  bool enabled(LogLevel level, const char* domain) const;
  // The line for one message: the level's name, the message text, then the
  // GLIB_DOMAIN and CODE_FUNC fields in the order the message has them.
  std::string handle(LogLevel level, const GLogField* fields, size_t n) const;

 private:
  bool verbose_ = false;
  std::vector<std::string> domains_;
};

// Makes `log` the process-wide writer for GLib's log messages. Only the
// first call has an effect (GLib allows one writer per process).
void installGlibLog(const GlibLog& log);

}  // namespace qlm::ui
