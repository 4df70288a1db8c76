// File operations confined to a synced folder. Paths that come from other
// computers or from stored state are resolved one component at a time from
// the folder's root with O_NOFOLLOW, so a symbolic link inside the folder
// can never lead a write, a rename or a deletion outside it.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/fd.h"
#include "core/base/result.h"

namespace qlm {

// The error for a path component that is a link or another special file.
inline const ErrorKind kErrNotRegular{"not a regular file (a link, junction or cloud placeholder); left alone"};

// Opens directory `rel` ("" or "." for the root itself) beneath the folder
// root `root`. No component may be a symbolic link (kErrNotRegular). With
// `create`, missing directories are made with `mode`.
Result<UniqueFd> openDirBeneath(const std::string& root, std::string_view rel, bool create, unsigned mode = 0755);

// The parent directory of `rel` beneath `root`, and the last component.
struct ParentDir {
  UniqueFd fd;
  std::string name;
};
Result<ParentDir> openParentBeneath(const std::string& root, std::string_view rel, bool create, unsigned mode = 0755);

// renameat2 with RENAME_NOREPLACE: fails with EEXIST instead of replacing.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to);
// renameat2 with RENAME_EXCHANGE: the two names swap their files at once.
int renameExchange(int dir, const char* a, const char* b);

// Copies an open file into a new file `name` in `dir`, created exclusively
// with `mode` and synced; a partial copy is removed on failure.
Status copyIntoNew(int srcFd, int dir, const std::string& name, unsigned mode, const std::string& displayPath);

// A walk of a directory tree, depth first and in readdir order, without
// recursion and with at most `maxOpen` directories open at any time (plus
// one while a directory is entered or opened again), however deep the
// tree. The root and the deepest directories on the way stay open; when
// the budget is used up, the shallowest other one reads its remaining
// names into memory and is closed, and it is opened again from the root,
// one component at a time with O_NOFOLLOW, when its turn comes back. A
// directory opened again must be the same one (device and inode), so a
// directory replaced by a link or another directory meanwhile is never
// entered; it is reported as incomplete instead.
//
//   TreeWalk w(std::move(rootFd));
//   for (TreeWalk::Step s; (s = w.next()) != TreeWalk::kDone;) {
//     if (s == TreeWalk::kIncomplete) { /* w.rel() was not read whole */ continue; }
//     /* w.dirFd(), w.name(), w.type(), w.rel(), w.depth(); w.enter() */
//   }
inline constexpr size_t kWalkOpenDirs = 32;

class TreeWalk {
 public:
  enum Step {
    kItem,        // an entry of a directory ("." and ".." are never given)
    kIncomplete,  // directory rel() could not be read whole (a read error,
                  // or it could not be opened again as the same directory)
    kDone,
  };
  // `root` is an open directory (taken over); "" is its relative path.
  explicit TreeWalk(UniqueFd root, size_t maxOpen = kWalkOpenDirs);
  ~TreeWalk();
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  Step next();
  // The entry of the last kItem: the open directory that holds it, its
  // name, its d_type (DT_UNKNOWN on some file systems), its path beneath
  // the root, and the number of components of that path. After kIncomplete
  // rel() is the directory's path ("" for the root). Valid until next().
  int dirFd() const;
  const char* name() const { return rel_.c_str() + nameAt_; }
  unsigned char type() const { return type_; }
  const std::string& rel() const { return rel_; }
  size_t depth() const { return frames_.size(); }
  // Enters the entry of the last kItem as a directory (never following a
  // link): its entries come next, before the rest of its parent. False
  // with errno set when it cannot be opened.
  bool enter();
  // Skips the rest of the directory that holds the entry of the last kItem.
  void leave();
  // Directories open now (for tests).
  size_t openDirs() const { return open_; }

 private:
  struct Pending {
    std::string name;
    unsigned char type;
  };
  struct Frame {
    DIR* dir = nullptr;  // reading as it goes
    int fd = -1;         // opened again: its names are in `rest`
    std::vector<Pending> rest;
    size_t nextRest = 0;
    bool incomplete = false;
    dev_t dev = 0;
    ino_t ino = 0;
    size_t relLen = 0;
    size_t nameAt = 0;  // where its own name starts in its path
    std::string name;
  };
  int frameFd(const Frame& f) const { return f.dir ? ::dirfd(f.dir) : f.fd; }
  void closeFrame(Frame& f);
  // Reads the rest of a frame's names into memory and closes it.
  void evict(Frame& f);
  void makeRoom();
  // Opens the top frame again from the root; false when it is not there
  // or not the same directory any more.
  bool reopenTop();

  std::vector<Frame> frames_;  // frames_[0] is the root
  const size_t maxOpen_;
  size_t open_ = 0;
  std::string rel_;
  size_t nameAt_ = 0;
  unsigned char type_ = DT_UNKNOWN;
};

}  // namespace qlm
