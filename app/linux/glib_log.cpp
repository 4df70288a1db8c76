/*
 * Sends GLib's structured log messages to the program's own log. The writer set by
 * installGlibLog() turns the flags of a message into a level, lets enabled() filter it by level
 * and domain, and has handle() make the text for logLine(). The filter is read once in the
 * constructor and doesn't change afterwards.
 */
#include "app/linux/glib_log.h"

#include <cstring>
#include <mutex>
#include <sstream>

#include "core/base/log.h"
#include "core/base/text.h"

namespace qlm::ui {

// The flags are a bit mask that can also carry the fatal or recursion bit, so bits are tested
// instead of comparing values, the most severe first.
LogLevel levelOf(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return LogLevel::Error;
  if (flags & G_LOG_LEVEL_WARNING) return LogLevel::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::Info;
  return LogLevel::Debug;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "ERROR";
}

// Spaces alone set verbose_ but give no domains: Info passes then, while Debug from a named domain
// doesn't.
GlibLog::GlibLog(const std::string& messagesDebug) : verbose_(!messagesDebug.empty()) {
  std::istringstream words(messagesDebug);
  for (std::string w; words >> w;) domains_.push_back(w);
}

bool GlibLog::enabled(LogLevel level, const char* domain) const {
  if (level == LogLevel::Warn || level == LogLevel::Error) return true;
  if (!verbose_) return false;
  if (level == LogLevel::Info || !domain || !*domain) return true;
  for (const std::string& w : domains_) {
    if (w == "all" || w == domain) return true;
  }
  return false;
}

namespace {
// A negative length marks a null-terminated string; otherwise exactly that many bytes are taken.
std::string fieldText(const GLogField& f) {
  if (!f.value) return {};
  const char* v = static_cast<const char*>(f.value);
  return f.length < 0 ? std::string(v) : std::string(v, static_cast<size_t>(f.length));
}

const char* domainOf(const GLogField* fields, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
      return static_cast<const char*>(fields[i].value);
    }
  }
  return nullptr;
}
}  // namespace

// Two passes put the message first wherever it stands among the fields, as in "WARN text
// GLIB_DOMAIN=Gtk".
std::string GlibLog::handle(LogLevel level, const GLogField* fields, size_t n) const {
  std::string message;
  for (size_t i = 0; i < n; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = fieldText(fields[i]);
  }
  std::string line = std::string(levelName(level)) + " " + message;
  for (size_t i = 0; i < n; ++i) {
    std::string key = asciiLower(fields[i].key);
    if (key == "glib_domain" || key == "code_func") {
      line += " " + std::string(fields[i].key) + "=" + fieldText(fields[i]);
    }
  }
  return line;
}

// GLib allows the writer to be set only once per process, so later calls do nothing, even with
// another filter.
void installGlibLog(const GlibLog& log) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto* writer = new GlibLog(log);  // lives as long as the process
    g_log_set_writer_func(
        [](GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer data) -> GLogWriterOutput {
          const auto* self = static_cast<const GlibLog*>(data);
          LogLevel level = levelOf(flags);
          if (self->enabled(level, domainOf(fields, n))) logLine(self->handle(level, fields, n));
          // Filtered-out messages count as handled too.
          return G_LOG_WRITER_HANDLED;
        },
        writer, nullptr);
  });
}

}  // namespace qlm::ui
