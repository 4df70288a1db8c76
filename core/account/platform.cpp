/*
 * Looks under `root` for a battery entry first and a container marker second; a power-supply
 * directory that can't be opened counts as having no battery.
 */
#include "core/account/platform.h"

#include <dirent.h>
#include <unistd.h>

#include "core/base/paths.h"
#include "core/base/text.h"

namespace qlm {

std::string platformName(const std::string& root) {
  bool battery = false;
  if (DIR* d = opendir(joinPath(root, "sys/class/power_supply").c_str())) {
    while (dirent* e = readdir(d)) battery = battery || hasPrefix(e->d_name, "BAT");
    closedir(d);
  }
  if (battery) return "linux-laptop";
  if (access(joinPath(root, ".dockerenv").c_str(), F_OK) == 0) return "linux-server";
  return "linux-desktop";
}

}  // namespace qlm
