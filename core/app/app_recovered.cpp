// The App's operations on recovered files: the trash of the data directory,
// read together with the folders synced now, through the engine's Trash,
// which keeps the count the snapshot shows.
#include "core/app/app.h"
#include "core/sync/folder_state.h"

namespace qlm {
namespace {

std::vector<TrashFolder> trashFolders(Engine& eng) {
  std::vector<TrashFolder> out;
  for (const auto& f : eng.folders()) out.push_back({f->id(), f->label(), f->path()});
  return out;
}

}  // namespace

std::vector<RecoveredFile> App::recovered() { return eng_->trash().list(trashFolders(*eng_)); }

Result<std::string> App::restoreRecovered(const std::string& trashPath) {
  auto r = eng_->trash().restore(trashFolders(*eng_), trashPath);
  if (r) notify();
  return r;
}

Status App::deleteRecovered(const std::string& trashPath) {
  Status st = eng_->trash().remove(trashPath);
  notify();
  return st;
}

}  // namespace qlm
