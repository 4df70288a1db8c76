/*
 * Works on slash-separated paths as text; only absPath asks the system, for the current directory.
 * The joins, dirName and absPath return paths tidied by cleanPath, and relPath compares two
 * cleaned paths. Symbolic links are not followed, so "a/../b" becomes "b" even where a is a link
 * to elsewhere.
 */
#include "core/base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qlm {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view part = p.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the last kept name. With none left it stays in a relative path and vanishes
      // at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  // An absolute b does not restart the path: "/x" and "/y" give "/x/y".
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) { return joinPath(joinPath(a, b), c); }

std::string dirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes the directory of "/a" come out as "/" and not ".".
  return cleanPath(p.substr(0, slash + 1));
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

bool isAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> relPath(std::string_view basePath, std::string_view targPath) {
  std::string base = cleanPath(basePath);
  std::string targ = cleanPath(targPath);
  if (targ == base) return std::string(".");
  // As an empty prefix, "." leaves the target whole: from "." to "a/b" is "a/b".
  if (base == ".") base.clear();
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) {
    return Error("Rel: can't make " + std::string(targPath) + " relative to " + std::string(basePath));
  }
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Compares one name at a time; b0 and t0 end at the first names that differ. For base "/a/b/c"
  // and target "/a/d" both end at 3, at b and d.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;  // unreachable for distinct cleaned paths
  }
  // The name of the directory below an unmatched ".." is unknown, so no way back down can be
  // written: from ".." to "a" fails.
  if (base.compare(b0, bi - b0, "..") == 0) {
    return Error("Rel: can't make " + std::string(targPath) + " relative to " + std::string(basePath));
  }
  if (b0 != bl) {
    // Each base name left needs one "..", one more than the slashes left: "b/c" gives "../..", and
    // adding the target's rest makes "../../d".
    size_t seps = 0;
    for (size_t k = b0; k < bl; ++k)
      if (base[k] == '/') ++seps;
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

Result<std::string> absPath(std::string_view p) {
  if (isAbsPath(p)) return cleanPath(p);
  std::string cwd(4096, '\0');
  if (!getcwd(cwd.data(), cwd.size())) return Error::sys("getwd", errno);
  // Cuts at the terminating null, or the buffer's padding would become part of the path.
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, p);
}

}  // namespace qlm
