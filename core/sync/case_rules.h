// Letter case on disk: whether a directory lies on a file system that
// ignores case (`caseInsensitive`), the name on disk that matches a name
// without regard to case (`realName`), and the first component of a
// relative path whose name on disk differs only in case (`caseClash`).
//
// They read the disk through a DirReader, so tests can stand in a reader
// that behaves like a case-insensitive file system. The system reader is
// stateless and safe from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qlm {

struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileKey&) const = default;
};

class DirReader {
 public:
  virtual ~DirReader() = default;
  // Calls fn(name) for each name in directory `dir` ("." and ".." left out)
  // until fn returns false. A missing directory gives an error that is
  // kErrNotExist.
  virtual Status readNames(const std::string& dir, const std::function<bool(std::string_view)>& fn) = 0;
  // The device and inode of `path`, without following a final link.
  virtual Result<FileKey> lstatKey(const std::string& path) = 0;
};

// The reader of the real file system.
DirReader& systemDirReader();

// Whether the file system at `dir` ignores letter case (reads at most 64
// names of `dir`, then tries the directory's own name in its parent).
bool caseInsensitive(const std::string& dir, DirReader& reader = systemDirReader());

// The name in `dir` equal to `name`: an exact match wins, otherwise the
// first name equal under simple case folding. None when there is no such
// name or `dir` does not exist.
Result<std::optional<std::string>> realName(const std::string& dir, std::string_view name,
                                            DirReader& reader = systemDirReader());

// Walks `rel` from `folder` component by component. Gives "" when every
// component found on disk matches exactly (or is not there), else the
// relative path on disk of the first component whose name differs only in
// case. Errors reading a directory are returned.
Result<std::string> caseClash(const std::string& folder, std::string_view rel, DirReader& reader = systemDirReader());

}  // namespace qlm
