// The autostart entry: the quoting of the program's path, the entry's
// lines, and how an entry on disk reads.
#include "app/linux/autostart_entry.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::ui {
namespace {

// An entry as the desktop reads it.
struct ReadBack {
  std::vector<std::string> args;  // "Exec" as arguments
  gsize groups = 0;
  gsize keys = 0;  // of the group "Desktop Entry"
};

// Reads `entry` as the desktop does: the key file, the string value of
// "Exec", "%%" as a field code, then the argument quoting.
ReadBack readBack(const std::string& entry) {
  ReadBack r;
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    g_strfreev(g_key_file_get_groups(kf, &r.groups));
    g_strfreev(g_key_file_get_keys(kf, "Desktop Entry", &r.keys, nullptr));
    char* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    std::string cmd;
    for (const char* p = exec ? exec : ""; *p; ++p) {
      cmd += *p;
      if (p[0] == '%' && p[1] == '%') ++p;
    }
    g_free(exec);
    char** argv = nullptr;
    if (g_shell_parse_argv(cmd.c_str(), nullptr, &argv, nullptr)) {
      for (char** a = argv; *a; ++a) r.args.emplace_back(*a);
      g_strfreev(argv);
    }
  }
  g_key_file_free(kf);
  return r;
}

TEST(AutostartEntry, QuotesThePathAsOneExecArgument) {
  struct {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"/usr/bin/quillmoor", "/usr/bin/quillmoor"},
      {"/opt/Grüße/quillmoor", "/opt/Grüße/quillmoor"},
      {"/opt/My Apps/prog", "\"/opt/My Apps/prog\""},
      {"/opt/100%/q", "\"/opt/100%%/q\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a`b", "\"/a\\\\`b\""},
      {"/a$HOME", "\"/a\\\\$HOME\""},
      {"/it's", "\"/it's\""},
      {"/a;b&c|d<e>f(g)*?#~=", "\"/a;b&c|d<e>f(g)*?#~=\""},
      {"/a\tb", "\"/a\tb\""},
      // A line break can neither end the line nor add a key.
      {"/a\nHidden=true", "\"/a\\nHidden=true\""},
      {"/a\r\nX-GNOME-Autostart-enabled=false", "\"/a\\r\\nX-GNOME-Autostart-enabled=false\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktopQuote(c.path), c.quoted);
    const std::string entry = autostartEntry(c.path);
    ReadBack r = readBack(entry);
    EXPECT_EQ(r.args, (std::vector<std::string>{c.path, "--background"}));
    EXPECT_EQ(r.groups, 1u);
    EXPECT_EQ(r.keys, 8u);
  }
}

TEST(AutostartEntry, NineLines) {
  EXPECT_EQ(autostartEntry("/opt/My Apps/prog"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quillmoor\n"
            "Comment=Keeps chosen folders the same on your computers\n"
            "Exec=\"/opt/My Apps/prog\" --background\n"
            "Icon=app.quillmoor.QuillmoorPlus\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntry, ReadsOffWhenSwitchedOffInside) {
  struct {
    std::string text;
    bool on;
  } cases[] = {
      {autostartEntry("/usr/bin/quillmoor"), true},
      {"", true},
      {"[Desktop Entry]\nExec=quillmoor --background\nHidden=true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {autostartEntry("/usr/bin/quillmoor") + "Hidden=true\n", false},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(autostartEntryOn(c.text), c.on) << c.text;
}

}  // namespace
}  // namespace qlm::ui
