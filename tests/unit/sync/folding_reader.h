// A directory reader that makes a real directory tree behave like a file
// system that ignores letter case: a path names whatever entry matches each
// component under simple case folding. Case-insensitive file systems cannot
// be mounted in the test machines, so the case rules are tested through it.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/sync/case_rules.h"

namespace qlm::testing {

class FoldingReader final : public DirReader {
 public:
  Status readNames(const std::string& dir, const std::function<bool(std::string_view)>& fn) override {
    auto real = resolve(dir);
    if (!real) return real.error();
    return systemDirReader().readNames(real.value(), fn);
  }
  Result<FileKey> lstatKey(const std::string& path) override {
    auto real = resolve(path);
    if (!real) return real.error();
    return systemDirReader().lstatKey(real.value());
  }

 private:
  // The real path of `path`, each component found without regard to case.
  Result<std::string> resolve(const std::string& path) {
    std::string cur = "/";
    for (const std::string& comp : splitString(cleanPath(path), '/')) {
      if (comp.empty()) continue;
      auto name = realName(cur, comp, systemDirReader());
      if (!name) return name.error();
      if (!name->has_value()) return Error::sys("lstat", joinPath(cur, comp), ENOENT);
      cur = joinPath(cur, **name);
    }
    return cur;
  }
};

}  // namespace qlm::testing
