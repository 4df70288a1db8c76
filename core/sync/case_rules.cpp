/*
 * Answers questions about letter case by listing directories and comparing names or inodes.
 * caseInsensitive looks for proof by swapping the case of a name that exists, while caseClash
 * calls realName for each component of a path. They share no state and reach the disk through the
 * DirReader they are given.
 */
#include "core/sync/case_rules.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/sync/casefold.h"

namespace qlm {

namespace {

class SystemDirReader final : public DirReader {
 public:
  Status readNames(const std::string& dir, const std::function<bool(std::string_view)>& fn) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Error::sys("open", dir, errno);
    Status st;
    for (;;) {
      // readdir returns null both at the end and on an error; only errno, cleared before each
      // call, tells them apart.
      errno = 0;
      dirent* de = ::readdir(d);
      if (!de) {
        if (errno != 0) st = Error::sys("readdirent", dir, errno);
        break;
      }
      std::string_view name(de->d_name);
      if (name == "." || name == "..") continue;
      if (!fn(name)) break;
    }
    ::closedir(d);
    return st;
  }

  Result<FileKey> lstatKey(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) < 0) return Error::sys("lstat", path, errno);
    return FileKey{st.st_dev, st.st_ino};
  }
};

// Decides by one name: nullopt when the name itself cannot be looked at.
std::optional<bool> sameUnderSwap(const std::string& dir, std::string_view name, DirReader& reader) {
  std::string swapped = swapCase(name);
  // A name such as "123" has no case to swap and proves nothing, so the caller tries another one.
  if (swapped == name) return std::nullopt;
  auto a = reader.lstatKey(joinPath(dir, name));
  if (!a) return std::nullopt;
  auto b = reader.lstatKey(joinPath(dir, swapped));
  if (!b) return false;
  return a.value() == b.value();
}

}  // namespace

DirReader& systemDirReader() {
  static SystemDirReader reader;
  return reader;
}

bool caseInsensitive(const std::string& dir, DirReader& reader) {
  // A failed listing is not an error here: the directory's own name can still decide, and without
  // any proof the answer is false.
  std::vector<std::string> names;
  (void)reader.readNames(dir, [&](std::string_view n) {
    names.emplace_back(n);
    return names.size() < 64;
  });
  for (const std::string& n : names) {
    if (auto r = sameUnderSwap(dir, n, reader)) return *r;
  }
  std::string clean = cleanPath(dir);
  std::string parent = dirName(clean), base = baseName(clean);
  if (base != "/" && base != "." && base != "..") {
    if (auto r = sameUnderSwap(parent, base, reader)) return *r;
  }
  return false;
}

Result<std::optional<std::string>> realName(const std::string& dir, std::string_view name, DirReader& reader) {
  std::optional<std::string> folded;
  bool exact = false;
  Status st = reader.readNames(dir, [&](std::string_view n) {
    if (n == name) {
      exact = true;
      return false;
    }
    // Only a candidate: with "README" listed before "readme", a search for "readme" goes on and
    // gives the exact name.
    if (!folded && equalFold(n, name)) folded = std::string(n);
    return true;
  });
  if (exact) return std::optional<std::string>(std::string(name));
  if (!st) {
    // A missing directory, or a file in its place, holds no such name. After other errors the
    // candidate is not given, since an exact match may have gone unread.
    if (st.error().is(kErrNotExist) || st.error().isErrno(ENOTDIR)) return std::optional<std::string>();
    return st.error();
  }
  return folded;
}

Result<std::string> caseClash(const std::string& folder, std::string_view rel, DirReader& reader) {
  std::string dir = folder;
  std::string walked;
  for (const std::string& comp : splitString(rel, '/')) {
    if (comp.empty()) continue;
    auto found = realName(dir, comp, reader);
    if (!found) return found.error();
    if (!found->has_value()) return std::string();
    const std::string& onDisk = **found;
    if (!walked.empty()) walked += '/';
    // For "Docs/a.txt" with only "docs" on disk this gives "docs" and looks no deeper.
    if (onDisk != comp) return walked + onDisk;
    walked += comp;
    dir = joinPath(dir, comp);
  }
  return std::string();
}

}  // namespace qlm
