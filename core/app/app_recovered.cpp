// The App's operations on recovered files: the trash of the data directory,
// read together with the folders synced now.
#include "core/app/app.h"
#include "core/sync/folder_state.h"

namespace qlm {
namespace {

std::vector<TrashFolder> trashFolders(Engine& eng) {
  std::vector<TrashFolder> out;
  for (const auto& f : eng.Folders()) out.push_back({f->id(), f->label(), f->path()});
  return out;
}

}  // namespace

std::vector<RecoveredFile> App::Recovered() { return listRecovered(dataDir_, trashFolders(*eng_)); }

Result<std::string> App::RestoreRecovered(const std::string& trashPath) {
  auto r = restoreRecovered(dataDir_, trashFolders(*eng_), trashPath);
  if (r) notify();
  return r;
}

Status App::DeleteRecovered(const std::string& trashPath) {
  Status st = deleteRecovered(dataDir_, trashPath);
  notify();
  return st;
}

}  // namespace qlm
