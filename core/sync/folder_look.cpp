// The single-path look and refresh that run just before a peer's change is
// applied, so that the comparison with the peer's entry uses what is on
// disk now.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/base/text.h"
#include "core/sync/beneath.h"
#include "core/sync/folder_state.h"
#include "core/sync/names.h"

namespace qlm {

LookResult FolderState::look(std::string_view rel) {
  LookResult out;
  if (!safeRel(rel)) {
    out.err = Error("bad path");
    return out;
  }
  if (foldCase_.load()) {
    auto clash = caseClash(folder_.Dir, rel, reader_);
    if (!clash) {
      out.err = clash.error();
      return out;
    }
    if (!clash->empty()) {
      out.err = Error(kErrCaseClash, strf("%s (%s is on disk)", kErrCaseClash.text, goQuote(*clash).c_str()));
      out.clash = *clash;
      return out;
    }
  }
  // Reached from the root without following links: a link in the middle
  // of the path is a special file like one at its end.
  std::string full = folder_.Dir + "/" + std::string(rel);
  auto parent = openParentBeneath(folder_.Dir, rel, false);
  if (!parent) {
    const Error& e = parent.error();
    if (e.isErrno(ENOENT) || e.isErrno(ENOTDIR)) return out;  // absent
    out.err = e;
    return out;
  }
  struct stat st;
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;  // absent
    out.err = Error::sys("lstat", full, errno);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.exists = true;
    out.dir = true;
  } else if (S_ISREG(st.st_mode)) {
    out.exists = true;
    out.size = st.st_size;
    out.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  } else {
    out.err = Error(kErrNotRegular);
  }
  return out;
}

RefreshResult FolderState::refreshLocked(std::string_view rel) {
  RefreshResult out;
  out.look = look(rel);
  const LookResult& l = out.look;
  if (!l.err && l.exists) {
    const FolderIndex::Rec* r = files_.find(rel);
    const bool live = r && !r->deleted;
    if (!l.dir) {
      if (!(live && !r->dir && r->size == l.size && sameMTime(r->mtime, l.mtime))) {
        recordLocalLocked(rel, r, l.size, l.mtime, false);
        bumpLocked();
      }
    } else if (!(live && r->dir)) {
      recordLocalLocked(rel, r, 0, now(), true);
      bumpLocked();
    }
  }
  out.entry = files_.get(rel);
  return out;
}

}  // namespace qlm
