/*
 * Judges a directory by comparing paths as text, both as given and with links resolved, and by
 * counting what it holds. checkPath and pathConflictWith return the first refusal they reach, so
 * the order of their tests decides which message appears; an empty string means no objection. Both
 * get their spellings from forms, which relies on resolvedPath. sizeUp and describeContents read
 * the directory itself and give a note, and neither reports a directory it cannot open.
 */
#include "core/sync/folder_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/sync/casefold.h"
#include "core/sync/names.h"

namespace qlm {

namespace {

// The cleaned path and, when it differs, the resolved one.
std::vector<std::string> forms(const std::string& path) {
  std::vector<std::string> out{cleanPath(path)};
  std::string real = resolvedPath(out[0]);
  if (real != out[0]) out.push_back(real);
  return out;
}

// Either direction counts: /usr/share overlaps /usr by lying inside it, and a folder that contains
// the data directory overlaps that too.
bool overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (sameOrInside(x, y) || sameOrInside(y, x)) return true;
    }
  }
  return false;
}

bool onlySlashes(const std::string& p) {
  for (char c : p) {
    if (c != '/' && c != '\\') return false;
  }
  return true;
}

}  // namespace

std::string resolvedPath(const std::string& path) {
  std::string head = cleanPath(path);
  std::string tail;
  for (;;) {
    // realpath fails when part of the path does not exist, so names move from head to tail until
    // the rest resolves. For /a/new/x with only /a present, head ends as /a and tail as new/x; if
    // /a links to /b, the result is /b/new/x. The buffer is allocated by realpath and must be
    // freed here.
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string out = tail.empty() ? std::string(real) : joinPath(real, tail);
      std::free(real);
      return out;
    }
    // Nothing shorter is left to try, so the cleaned path is returned unresolved.
    if (head == "/" || head == ".") return cleanPath(path);
    tail = tail.empty() ? baseName(head) : joinPath(baseName(head), tail);
    head = dirName(head);
  }
}

bool sameOrInside(const std::string& parentIn, const std::string& pathIn) {
  std::string parent = cleanPath(parentIn), path = cleanPath(pathIn);
  if (parent == path) return true;
  // Turns the root into an empty string, so that the prefix tested is "/" and not "//". The slash
  // added below keeps /a/bc from counting as inside /a/b.
  if (!parent.empty() && parent.back() == '/') parent.pop_back();
  return hasPrefix(path, parent + "/");
}

std::vector<std::string> systemFolders() {
  std::vector<std::string> out{"/usr", "/etc", "/bin", "/sbin", "/lib", "/var", "/proc", "/sys", "/boot"};
  std::string home = homeDir();
  if (!home.empty()) {
    out.push_back(joinPath(home, ".config"));
    out.push_back(joinPath(home, ".local"));
  }
  return out;
}

std::string checkPath(const std::string& path, const std::string& dataDir) {
  if (path.empty()) return kTextNoFolder;
  const std::string clean = cleanPath(path);
  if (clean[0] != '/') return kTextFullPath;
  const std::vector<std::string> p = forms(clean);
  for (const std::string& f : p) {
    if (f == "/" || onlySlashes(f)) return kTextWholeDrive;
  }
  if (std::string home = homeDir(); !home.empty()) {
    for (const std::string& h : forms(home)) {
      for (const std::string& f : p) {
        // Equality rather than overlap, because folders inside the home folder must stay allowed.
        if (f == h) return kTextWholeHome;
      }
    }
  }
  if (!dataDir.empty() && overlaps(p, forms(dataDir))) return kTextDataDir;
  for (const std::string& sys : systemFolders()) {
    if (overlaps(p, forms(sys))) return strf(kTextSystemFormat, sys.c_str());
  }
  struct stat st;
  // A path that does not exist passes: only something present that is not a directory is refused.
  if (::stat(clean.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return kTextNotAFolder;
  return "";
}

std::string pathConflictWith(const std::string& path, const std::vector<Folder>& folders) {
  std::vector<std::string> p;
  // Folding comes after forms, because resolving links needs the spelling that is on disk.
  for (const std::string& f : forms(path)) p.push_back(foldCase(f));
  for (const Folder& folder : folders) {
    for (const std::string& form : forms(folder.Dir)) {
      const std::string f = foldCase(form);
      for (const std::string& x : p) {
        if (x == f) return strf(kTextSameAsFormat, folder.Label.c_str());
        if (hasPrefix(x, f + "/")) return strf(kTextInsideFormat, folder.Label.c_str());
        if (hasPrefix(f, x + "/")) return strf(kTextContainsFormat, folder.Label.c_str());
      }
    }
  }
  return "";
}

std::string sizeUp(const std::string& path, Duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int64_t files = 0, bytes = 0;
  bool tooLong = false;
  // Directories still to count, by path (a wide tree must not hold a
  // descriptor per waiting directory).
  std::vector<std::string> stack{path};
  while (!stack.empty() && !tooLong && files < kManyFiles && bytes < kManyBytes) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* de = ::readdir(d)) {
      // Tested for each entry and not just each directory, so that one huge directory also stops
      // at the deadline.
      if (Clock::now() >= deadline) {
        tooLong = true;
        break;
      }
      std::string_view name(de->d_name);
      if (name == "." || name == "..") continue;
      struct stat st;
      // Links are not followed: a link counts as one small item, and a link to a parent directory
      // cannot make the count go round in circles.
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!skippedDirName(name)) stack.push_back(dir + "/" + de->d_name);
        continue;
      }
      ++files;
      bytes += st.st_size;
      if (files >= kManyFiles || bytes >= kManyBytes) break;
    }
    ::closedir(d);
  }
  if (tooLong) return kTextTooLongToCount;
  if (files >= kManyFiles) return strf(kTextManyFilesFormat, kManyFiles);
  // The 50 is kManyBytes in units of 1 << 30 bytes; the two must change together.
  if (bytes >= kManyBytes) return strf(kTextManyBytesFormat, 50);
  return "";
}

std::string describeContents(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return "";
  int n = 0;
  while (dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  if (n == 0) return "";
  if (n == 1) return kTextOneItem;
  return strf(kTextItemsFormat, n);
}

}  // namespace qlm
