// The App's folder operations: checking a directory before it is synced,
// adding a new folder, joining one that another computer offers, and
// stopping one.
#include "core/app/app.h"
#include "core/base/paths.h"
#include "core/link/peer_state.h"
#include "core/sync/folder_checks.h"
#include "core/sync/folder_peers.h"

namespace qlm {

FolderCheck App::checkFolder(const std::string& path) {
  FolderCheck out;
  out.problem = checkPath(path, dataDir_);
  if (out.problem.empty()) out.problem = eng_->pathConflict(path);
  if (!out.problem.empty()) return out;
  out.note = sizeUp(path);
  if (out.note.empty()) out.note = describeContents(path);
  return out;
}

Status App::addFolder(const std::string& path) {
  const std::string p = path.empty() ? path : cleanPath(path);
  if (std::string problem = checkFolder(p).problem; !problem.empty()) return Error(problem);
  Folder f;
  f.ID = randomID();
  f.Label = cleanLabel(baseName(p));
  f.Dir = p;
  f.Rel = homeRel(p);
  return eng_->addFolder(f);
}

Status App::joinFolder(const std::string& id, const std::string& path) {
  const std::string p = path.empty() ? path : cleanPath(path);
  const NetFolder* offer = nullptr;
  std::vector<NetFolder> offered = eng_->networkFolders();
  for (const NetFolder& nf : offered) {
    if (nf.ID == id) offer = &nf;
  }
  // An ID that is not safe as a file name is never offered: it would name
  // files in the data directory.
  if (!offer || !safeFolderID(id)) return Error(kTextNotOffered);
  if (std::string problem = checkFolder(p).problem; !problem.empty()) return Error(problem);
  Folder f;
  f.ID = id;
  f.Label = offer->Label;
  f.Dir = p;
  f.Rel = homeRel(p);
  return eng_->addFolder(f);
}

void App::removeFolder(const std::string& id) { eng_->removeFolder(id); }

Status App::setPaused(const std::string& id, bool paused) { return eng_->setPaused(id, paused); }

}  // namespace qlm
