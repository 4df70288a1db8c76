#include "app/linux/autostart_entry.h"

#include "core/app/datadir.h"

namespace qlm::ui {

namespace {

// The characters that make an "Exec" argument need quotes. Newline and
// carriage return are among them, so that they are always escaped.
constexpr std::string_view kNeedsQuotes = " \t\n\r\"'\\$`;&|<>()*?#~=%";

}  // namespace

std::string desktopQuote(std::string_view path) {
  if (path.find_first_of(kNeedsQuotes) == std::string_view::npos) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      // Inside quotes, these four take a backslash for the argument, and
      // each backslash is doubled again for the string value.
      case '\\':
        out += "\\\\\\\\";
        break;
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      // The string value's own escapes.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string autostartEntry(std::string_view exe) {
  std::string t;
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=Quillmoor\n";
  t += "Comment=Keeps chosen folders the same on your computers\n";
  t += "Exec=" + desktopQuote(exe) + " --background\n";
  t += std::string("Icon=") + kAppId + "\n";
  t += "Terminal=false\n";
  t += "NoDisplay=true\n";
  t += "X-GNOME-Autostart-enabled=true\n";
  return t;
}

bool autostartEntryOn(std::string_view text) {
  return text.find("Hidden=true") == std::string_view::npos &&
         text.find("X-GNOME-Autostart-enabled=false") == std::string_view::npos;
}

}  // namespace qlm::ui
