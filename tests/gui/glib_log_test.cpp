/*
 * Checks how GLib messages become log lines: level mapping, filtering by a G_MESSAGES_DEBUG value,
 * and line formatting. The first three tests call these parts directly with fixed inputs. The last
 * installs the writer and follows real GLib calls through to a log sink.
 */
#include "app/linux/glib_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/base/log.h"

namespace qlm::ui {
namespace {

// The flags can carry G_LOG_FLAG_FATAL beside the level bit; a fatal warning must still map to
// Warn.
TEST(GlibLog, MapsGlibLevels) {
  struct Case {
    int flags;
    LogLevel want;
  } cases[] = {
      {G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL, LogLevel::Error},
      {G_LOG_LEVEL_CRITICAL, LogLevel::Error},
      {G_LOG_LEVEL_WARNING, LogLevel::Warn},
      {G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL, LogLevel::Warn},
      {G_LOG_LEVEL_MESSAGE, LogLevel::Info},
      {G_LOG_LEVEL_INFO, LogLevel::Info},
      {G_LOG_LEVEL_DEBUG, LogLevel::Debug},
  };
  for (const Case& c : cases) EXPECT_EQ(levelOf(GLogLevelFlags(c.flags)), c.want) << c.flags;
}

// Warnings and errors pass with an empty setting. Any domain listed also lets Info through for
// other domains, but Debug needs its own domain listed, a message without a domain, or "all".
// Names match whole, so "Gt" is not "Gtk", and a double space between names is harmless.
TEST(GlibLog, WritesDebugOnlyForTheDomainsAsked) {
  struct Case {
    const char* env;
    LogLevel level;
    const char* domain;
    bool want;
  } cases[] = {
      {"", LogLevel::Error, "Gtk", true},
      {"", LogLevel::Warn, nullptr, true},
      {"", LogLevel::Info, "Gtk", false},
      {"", LogLevel::Debug, nullptr, false},
      {"Gtk", LogLevel::Info, "GLib-GIO", true},
      {"Gtk", LogLevel::Debug, nullptr, true},
      {"Gtk", LogLevel::Debug, "Gtk", true},
      {"Gtk", LogLevel::Debug, "GLib-GIO", false},
      {"Gtk  Adwaita", LogLevel::Debug, "Adwaita", true},
      {"Gtk", LogLevel::Debug, "Gt", false},
      {"all", LogLevel::Debug, "GLib-GIO", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlibLog(c.env).enabled(c.level, c.domain), c.want)
        << "G_MESSAGES_DEBUG=" << c.env << " level " << levelName(c.level) << " domain "
        << (c.domain ? c.domain : "(none)");
  }
}

// Length -1 marks a NUL-terminated value; the 7 cuts the message to "no icon". The lowercase
// code_func is kept alongside CODE_FUNC.
TEST(GlibLog, LineKeepsOnlyDomainAndFunction) {
  const char msg[] = "no icon named x-y";
  GLogField fields[] = {
      {"PRIORITY", "4", -1},
      {"GLIB_DOMAIN", "Gtk", -1},
      {"CODE_FILE", "gtkicontheme.c", -1},
      {"CODE_LINE", "1234", -1},
      {"CODE_FUNC", "gtk_icon_theme_lookup", -1},
      {"MESSAGE", msg, 7},  // a length given: the text is not NUL-terminated there
      {"code_func", "second", -1},
  };
  EXPECT_EQ(GlibLog("").handle(LogLevel::Warn, fields, G_N_ELEMENTS(fields)),
            "WARN no icon GLIB_DOMAIN=Gtk CODE_FUNC=gtk_icon_theme_lookup code_func=second");
}

TEST(GlibLog, InstalledWriterSendsGlibMessagesToTheLog) {
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  });
  installGlibLog(GlibLog(""));
  g_log_structured("TestDomain", G_LOG_LEVEL_WARNING, "CODE_FUNC", "here", "MESSAGE", "disk %s", "full");
  g_log_structured("TestDomain", G_LOG_LEVEL_DEBUG, "MESSAGE", "not written");
  g_message("not written either");
  // The sink refers to the local `mu` and `lines`, so it is removed before they go away; the
  // checks below then read `lines` without locking.
  setLogSink(nullptr);

  ASSERT_EQ(lines.size(), 1u);
  // "2006/01/02 15:04:05.000000 " then the line.
  ASSERT_GT(lines[0].size(), 27u);
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][19], '.');
  // The prefix is 10 characters of date, a space, 8 of time, a dot, 6 digits and a space: 27.
  EXPECT_EQ(lines[0].substr(27), "WARN disk full GLIB_DOMAIN=TestDomain CODE_FUNC=here\n");
}

}  // namespace
}  // namespace qlm::ui
