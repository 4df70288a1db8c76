#include "app/linux/autostart.h"

#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "app/linux/async.h"
#include "app/linux/autostart_entry.h"
#include "app/linux/portal_background.h"
#include "core/app/datadir.h"
#include "core/base/fd.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"

namespace qlm::ui {

namespace {

// An entry is a few hundred bytes; anything far larger is not one.
constexpr size_t kEntryLimit = 64 * 1024;

// Reads the entry on the main loop, so never waits: a regular file of at
// most kEntryLimit bytes, or nothing.
std::optional<std::string> readEntry(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = readAll(fd.get(), kEntryLimit, path);
  if (!text || text.value().size() > kEntryLimit) return std::nullopt;
  return std::move(text.value());
}

}  // namespace

bool inSandbox() {
  const char* id = std::getenv("FLATPAK_ID");
  return id && *id;
}

std::string autostartFile() { return joinPath(g_get_user_config_dir(), "autostart", std::string(kAppId) + ".desktop"); }

Result<std::string> programPath() {
  constexpr const char* kSelf = "/proc/self/exe";
  if (char* real = ::realpath(kSelf, nullptr)) {
    std::string p(real);
    ::free(real);
    return p;
  }
  // Without a resolved path, the link's own target as it reads.
  char buf[PATH_MAX];
  ssize_t n = ::readlink(kSelf, buf, sizeof buf - 1);
  if (n <= 0) return Error::sys("readlink", kSelf, errno);
  return std::string(buf, static_cast<size_t>(n));
}

bool autostartEnabled(const UiPrefs& prefs) {
  if (inSandbox()) return prefs.Autostart;
  auto text = readEntry(autostartFile());
  return text && autostartEntryOn(*text);
}

Status changeAutostart(bool on) {
  if (inSandbox()) return portalBackground(on, /*wait=*/true);
  const std::string file = autostartFile();
  if (!on) return removeFile(file);
  auto exe = programPath();
  if (!exe) return exe.error();
  if (Status st = mkdirAll(dirName(file), 0755); !st) return st;
  // Replaces any entry of the user's, one switched off included.
  return writeFileAtomic(file, autostartEntry(exe.value()), 0644);
}

void recordAutostart(UiPrefs& prefs, bool on) {
  prefs.Autostart = on;
  prefs.save();
}

Status setAutostart(UiPrefs& prefs, bool on) {
  Status st = changeAutostart(on);
  if (st) recordAutostart(prefs, on);
  return st;
}

void requestBackground(bool autostart) {
  if (!inSandbox()) return;
  runAsync([autostart] {
    if (Status st = portalBackground(autostart, /*wait=*/false); !st) {
      logf("background portal: %s", st.error().message().c_str());
    }
    return okStatus();
  });
}

}  // namespace qlm::ui
