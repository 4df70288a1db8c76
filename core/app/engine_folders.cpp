// The engine's folders: starting and stopping their tasks, adding and
// removing folders, the folders other computers offer, each folder's
// status line and its view in the snapshot.
//
// Locks: the engine's mu_ guards the folder table, the configuration and
// the peer records; it is never held while a folder task is joined, while
// an index is written, or while the disk is examined for a path check.
// Folder state read here (generation, problem, counts) is the published
// copy, so nothing waits behind a long scan.
#include <sys/stat.h>

#include <algorithm>

#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/proto/device.h"
#include "core/sync/folder_checks.h"
#include "core/sync/folder_peers.h"
#include "core/sync/folder_state.h"
#include "core/sync/index_codec.h"
#include "core/sync/progress.h"

namespace qlm {

namespace {

Error badFolderID(const std::string& id) {
  return Error(strf("folder ID %s cannot be used as a file name", goQuote(id).c_str()));
}

template <class T, class Label>
void sortByLabel(std::vector<T>& v, Label label) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(v.size());
  for (T& x : v) keyed.emplace_back(lowerText(label(x)), std::move(x));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  v.clear();
  for (auto& [k, x] : keyed) v.push_back(std::move(x));
}

}  // namespace

Status Engine::startFolder(const Folder& f) {
  if (!safeFolderID(f.ID)) return badFolderID(f.ID);
  {
    MutexLock lock(mu_);
    if (!started_ || stopped_ || folders_.count(f.ID)) return {};
  }
  // The state is made (its index read, its trash counted) before the
  // engine's lock is taken.
  FolderOptions fo;
  fo.trash = trash_;
  if (opt_.ClockOffset != Duration::zero()) fo.clock = [this] { return wallNanos(); };
  auto made = FolderState::newFolderState(
      opt_.DataDir, id(), [this] { foldersChanged(); }, f, fo);
  if (!made) return made.error();
  // The folder's recovered files are counted once, as it starts.
  trash_->countFolder(f.ID);
  std::shared_ptr<FolderState> st = std::move(made.value());
  {
    MutexLock lock(mu_);
    if (stopped_ || folders_.count(f.ID)) return {};
    st->setPaused(pausedLocked(f.ID));
    folders_[f.ID] = st;
  }
  // A Stop between here and start() has already asked the folder to stop;
  // start() then does nothing.
  st->start();
  return {};
}

void Engine::startConfiguredFolders() {
  std::vector<Folder> list;
  {
    MutexLock lock(mu_);
    list = cfg_.Folders;
  }
  for (const Folder& f : list) {
    if (Status st = startFolder(f); !st) {
      logf("[%s] folder not started: %s", f.Label.c_str(), st.error().message().c_str());
    }
  }
}

std::vector<std::shared_ptr<FolderState>> Engine::stopFoldersLocked() {
  std::vector<std::shared_ptr<FolderState>> out;
  for (auto& [id, st] : folders_) {
    st->stop();
    out.push_back(st);
  }
  return out;
}

void Engine::finishFolders(const std::vector<std::shared_ptr<FolderState>>& folders) {
  for (const auto& st : folders) st->join();
  for (const auto& st : folders) (void)st->save();  // a failure is logged by the folder
}

void Engine::foldersChanged() {
  // Every link's control stream wakes, so the peers learn the new
  // generations; then the interface is told.
  kickAll();
  update();
}

std::vector<std::shared_ptr<FolderState>> Engine::folders() {
  std::vector<std::shared_ptr<FolderState>> out;
  {
    MutexLock lock(mu_);
    for (auto& [id, st] : folders_) out.push_back(st);
  }
  sortByLabel(out, [](const std::shared_ptr<FolderState>& st) { return st->label(); });
  return out;
}

std::shared_ptr<FolderState> Engine::folderState(const std::string& id) {
  MutexLock lock(mu_);
  auto it = folders_.find(id);
  return it == folders_.end() ? nullptr : it->second;
}

bool Engine::hasFolder(const std::string& id) {
  MutexLock lock(mu_);
  if (folders_.count(id)) return true;
  return std::any_of(cfg_.Folders.begin(), cfg_.Folders.end(), [&](const Folder& f) { return f.ID == id; });
}

std::vector<Folder> Engine::sortedFolderConfigLocked() {
  std::vector<Folder> list = cfg_.Folders;
  sortByLabel(list, [](const Folder& f) { return f.Label; });
  return list;
}

std::string Engine::pathConflict(const std::string& path) {
  std::vector<Folder> list;
  {
    MutexLock lock(mu_);
    list = sortedFolderConfigLocked();
  }
  return pathConflictWith(path, list);  // resolves links: outside the lock
}

Status Engine::addFolder(const Folder& in) {
  Folder f = in;
  f.Dir = cleanPath(f.Dir);
  if (!safeFolderID(f.ID)) return badFolderID(f.ID);
  if (hasFolder(f.ID)) return Error(kTextAlreadySyncedHere);
  if (std::string conflict = pathConflict(f.Dir); !conflict.empty()) return Error(conflict);
  QLM_TRY(mkdirAll(f.Dir, 0755));
  for (;;) {
    std::vector<Folder> seen;
    {
      MutexLock lock(mu_);
      seen = cfg_.Folders;
    }
    // The overlap check looks at the disk, so it runs without the lock; the
    // list is then added to only if no other change came in between.
    std::string conflict = pathConflictWith(f.Dir, seen);
    if (!conflict.empty()) return Error(conflict);
    MutexLock lock(mu_);
    if (cfg_.Folders != seen) continue;
    if (folders_.count(f.ID)) return Error(kTextAlreadySyncedHere);
    const bool wasNull = cfg_.foldersNull;
    cfg_.Folders.push_back(f);
    cfg_.foldersNull = false;
    if (Status st = cfg_.save(); !st) {
      // Not added at all: a folder that the user was told failed must not
      // come back at the next start.
      cfg_.Folders.pop_back();
      cfg_.foldersNull = wasNull;
      return st.error();
    }
    // Pulled again from every peer.
    for (const std::string& peer : book_->peerIDs()) {
      book_->withRecord(peer, [&](PeerRecord* rec) {
        if (rec) rec->synced.erase(f.ID);
      });
    }
    break;
  }
  if (Status st = startFolder(f); !st) return st.error();
  foldersChanged();
  // Every peer that has the folder is pulled from.
  evalAll();
  return {};
}

void Engine::removeFolder(const std::string& id) {
  std::shared_ptr<FolderState> st;
  {
    MutexLock lock(mu_);
    if (auto it = folders_.find(id); it != folders_.end()) {
      st = it->second;
      st->stop();
      st->markRemoved();
      folders_.erase(it);
    }
    auto& list = cfg_.Folders;
    auto gone = std::remove_if(list.begin(), list.end(), [&](const Folder& f) { return f.ID == id; });
    if (gone != list.end()) {
      list.erase(gone, list.end());
      if (Status s = cfg_.save(); !s) {
        logf("could not save the configuration after removing a folder: %s", s.error().message().c_str());
      }
    }
    status_.erase(id);
    progress_.erase(id);
  }
  if (st) {
    st->join();
    st->setRemoved();  // no index write is still under way after this
  }
  if (safeFolderID(id)) {
    (void)removeFile(joinPath(opt_.DataDir, "index", id + ".json"));
    (void)removeFile(joinPath(opt_.DataDir, "index", id + ".root"));
  }
  foldersChanged();
}

bool Engine::pausedLocked(const std::string& id) {
  return std::any_of(cfg_.Folders.begin(), cfg_.Folders.end(), [&](const Folder& f) { return f.ID == id && f.Paused; });
}

Status Engine::setPaused(const std::string& id, bool paused) {
  {
    MutexLock lock(mu_);
    std::vector<Folder> before = cfg_.Folders;
    bool found = false;
    for (Folder& f : cfg_.Folders) {
      if (!id.empty() && f.ID != id) continue;
      found = true;
      f.Paused = paused;
    }
    if (!found && !id.empty()) {
      return Error(strf("No folder with the ID %s is synced on this computer.", goQuote(id).c_str()));
    }
    if (cfg_.Folders != before) {
      if (Status st = cfg_.save(); !st) {
        cfg_.Folders = std::move(before);  // not paused: the file must say what runs
        return st.error();
      }
    }
    for (auto& [fid, st] : folders_) {
      if (!id.empty() && fid != id) continue;
      // Pausing closes the folder's streams (the pull under way and the
      // transfers served end at once; closing does no I/O); the pull worker
      // then finds it paused. Under the lock, so the folders follow the
      // configuration in the order the calls came.
      st->setPaused(paused);
      if (paused) {
        status_.erase(fid);
        progress_.erase(fid);
      }
    }
  }
  if (!paused) evalAll();  // pulled again from every peer that has news
  foldersChanged();
  return {};
}

std::vector<NetFolder> Engine::networkFolders() {
  MutexLock lock(mu_);
  return qlm::networkFolders(peerFoldersLocked(), [&](const std::string& id) {
    mu_.assertHeld();  // called by networkFolders, before it returns
    return folders_.count(id) != 0 ||
           std::any_of(cfg_.Folders.begin(), cfg_.Folders.end(), [&](const Folder& f) { return f.ID == id; });
  });
}

std::string Engine::folderStatusLocked(const std::string& id, const std::vector<PeerFolders>& peers) {
  if (pausedLocked(id)) return kStatusPaused;
  if (auto it = status_.find(id); it != status_.end()) return it->second;
  if (auto it = folders_.find(id); it != folders_.end()) {
    if (std::string problem = it->second->problem(); !problem.empty()) return problem;
  }
  return idleStatus(peers, id);
}

std::string Engine::folderStatus(const std::string& id) {
  MutexLock lock(mu_);
  return folderStatusLocked(id, peerFoldersLocked());
}

std::vector<FolderView> Engine::folderViews() {
  struct Item {
    FolderView view;
    std::shared_ptr<FolderState> st;
    std::shared_ptr<TransferProgress> progress;
  };
  std::vector<Item> items;
  {
    MutexLock lock(mu_);
    const std::vector<PeerFolders> peers = peerFoldersLocked();
    auto onDevices = folderDevices(peers);
    for (const Folder& f : sortedFolderConfigLocked()) {
      if (!safeFolderID(f.ID)) continue;  // never started; its ID names no file
      Item it;
      it.view.ID = f.ID;
      it.view.Label = f.Label;
      it.view.Dir = f.Dir;
      it.view.StatusText = folderStatusLocked(f.ID, peers);
      it.view.Paused = f.Paused;
      // Read with the status line: figures only while a pull says so.
      if (auto p = progress_.find(f.ID); p != progress_.end() && !f.Paused && status_.count(f.ID)) {
        it.progress = p->second;
      }
      if (auto d = onDevices.find(f.ID); d != onDevices.end()) it.view.OnDevices = d->second;
      if (auto r = folders_.find(f.ID); r != folders_.end()) it.st = r->second;
      items.push_back(std::move(it));
    }
  }
  std::vector<FolderView> out;
  for (Item& it : items) {
    FolderCounts c;
    if (it.st) {
      c = it.st->counts();
    } else if (auto text = readFile(joinPath(opt_.DataDir, "index", it.view.ID + ".json"))) {
      // Not running (the engine was not started): the saved index tells.
      if (auto idx = decodeIndex(text.value()); idx && idx->hasFiles) {
        c = {idx->files.liveFiles(), idx->files.liveBytes()};
      }
    }
    it.view.Files = c.files;
    it.view.Size = c.bytes;
    if (it.progress) {
      const ProgressFigures p = it.progress->figures(Clock::now());
      it.view.FilesToPull = p.files;
      it.view.BytesToPull = p.bytes;
      it.view.FilesLeft = p.filesLeft;
      it.view.BytesLeft = p.bytesLeft;
      it.view.Rate = p.rate.bytesPerSecond;
      it.view.SecondsLeft = p.rate.secondsLeft.value_or(-1);
    }
    struct stat sb;
    if (::stat(it.view.Dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
      it.view.Missing = true;
      it.view.StatusText = kStatusFolderNotFound;
    }
    out.push_back(std::move(it.view));
  }
  return out;
}

}  // namespace qlm
