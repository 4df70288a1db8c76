/*
 * Chooses the data directory from the environment or the home folder, passing each choice through
 * absoluteDataDir.
 */
#include "core/app/datadir.h"

#include <cstdlib>

#include "core/base/fs.h"
#include "core/base/paths.h"

namespace qlm {

Result<std::string> absoluteDataDir(const std::string& dir) {
  if (dir.empty()) return Error("the data directory must not be empty");
  return absPath(dir);
}

Result<std::string> defaultDataDir() {
  if (const char* d = std::getenv("QLM_DATA"); d && *d) return absoluteDataDir(d);
  std::string base;
  // A relative XDG_DATA_HOME is ignored, whereas a relative QLM_DATA is accepted above and made
  // absolute.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && isAbsPath(x)) {
    base = x;
  } else {
    std::string home = homeDir();
    if (home.empty()) return Error("no home folder is known; give a data directory with --data");
    base = joinPath(home, ".local/share");
  }
  return absoluteDataDir(joinPath(base, "quillmoorplus"));
}

}  // namespace qlm
