// Announced state: what this computer announces on its control streams,
// what it accepts from peers, the device cache "peers.json", and the
// per-device status lines of the snapshot.
//
// Locks: mu_ guards peers_ and devices_; myState reads each folder's
// published generation (its own small lock) under mu_. saveMu_ guards only
// the save timer and is never held with mu_; the file is written outside
// every lock.
#include <algorithm>

#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/link/connector.h"
#include "core/link/lan.h"
#include "core/link/peer_state_json.h"
#include "core/proto/device_json.h"
#include "core/sync/folder_peers.h"
#include "core/sync/folder_state.h"

namespace qlm {
namespace {

constexpr Duration kSaveDelay = std::chrono::seconds(2);

// Whether a new announcement differs from the previous one in what the
// cache and the interface show: name, reachable list, and the folders'
// IDs with their labels and relative paths. Generations and the relay
// flag do not count.
bool announcementChanged(const PeerState& before, const PeerState& now) {
  if (before.Folders.size() != now.Folders.size() || before.Name != now.Name) return true;
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
  };
  if (join(before.Reach) != join(now.Reach)) return true;
  std::map<std::string, std::string> old;
  for (const FolderInfo& f : before.Folders) old[f.ID] = f.Label + "|" + f.Rel;
  for (const FolderInfo& f : now.Folders) {
    auto it = old.find(f.ID);
    if (it == old.end() || it->second != f.Label + "|" + f.Rel) return true;
  }
  return false;
}

}  // namespace

PeerState Engine::myState() {
  MutexLock lock(mu_);
  PeerState st;
  st.Name = cfg_.Name;
  // Relaying is offered only while something serves "relay" streams;
  // without a handler they are closed unanswered.
  st.Relay = handlers_.count("relay") != 0;
  for (const auto& [id, f] : folders_) {
    st.Folders.push_back(FolderInfo{id, f->label(), f->folder().Rel, f->Gen()});
  }
  for (const auto& [peer, info] : links_) {  // the table is sorted by peer ID
    if (info->link->path().Kind != "relay") st.Reach.push_back(peer);
  }
  return st;
}

void Engine::onPeerState(const std::string& peer, PeerState st) {
  if (!acceptPeerState(st)) return;
  bool changed = false;
  std::function<void(const std::string&)> hook;
  {
    MutexLock lock(mu_);
    PeerRecord& rec = peers_[peer];
    changed = !rec.state || announcementChanged(*rec.state, st);
    rec.state = std::move(st);
    hook = announceHook_;
  }
  if (changed) {
    scheduleSave();
    pokeConnector();
    update();
  }
  if (hook) hook(peer);
}

std::vector<PeerFolders> Engine::peerFoldersLocked() {
  std::vector<PeerFolders> out;
  for (const auto& [peer, rec] : peers_) {
    if (!rec.state) continue;
    PeerFolders p;
    p.id = peer;
    p.name = deviceNameLocked(peer);
    p.listed = devices_.count(peer) != 0;
    p.linked = links_.count(peer) != 0;
    p.folders = rec.state->Folders;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<PeerStatus> Engine::PeerStatuses() {
  std::vector<PeerStatus> out;
  std::shared_ptr<Connector> conn = connector();
  for (const Device& d : Devices()) {
    PeerStatus ps;
    ps.ID = d.ID;
    ps.Name = d.Name;
    ps.LastSeen = d.LastSeen;
    ps.Platform = d.Platform;
    if (d.ID == ID()) {
      ps.State = "this";
      ps.Text = "This computer";
    } else if (auto l = link(d.ID)) {
      const Path& p = l->path();
      ps.Path = p.String();
      if (p.Kind == "relay") {
        ps.State = "relay";
        ps.Via = deviceName(p.Via);
        ps.Text = "Connected through " + ps.Via;
      } else if (p.Kind == "lan") {
        ps.State = "lan";
        ps.Text = "Connected on this network";
      } else {
        ps.State = "direct";
        ps.Text = "Connected directly";
      }
    } else if ((conn && d.Online) || !lanAddr(d.ID).empty()) {
      // Reachable: listed online while the manager runs, or heard on this
      // network within 15 s. Waiting after a failed attempt, else a link
      // is being made.
      std::optional<ConnRecord> rec = conn ? conn->record(d.ID) : std::nullopt;
      if (rec && rec->waiting) {
        ps.State = "waiting";
        ps.Text = "Waiting to reach " + d.Name;
        ps.Detail = rec->lastErr;
      } else {
        ps.State = "connecting";
        ps.Text = "Connecting";
      }
    } else {
      ps.State = "offline";
      ps.Text = "Offline";
    }
    out.push_back(std::move(ps));
  }
  return out;
}

// ---- the device cache ----

std::string Engine::cachePath() const { return joinPath(opt_.DataDir, "peers.json"); }

void Engine::loadCache() {
  auto text = readFile(cachePath());
  if (!text) return;  // missing or unreadable: start empty
  auto j = parseJson(text.value());
  if (!j || !j->is_object()) return;
  MutexLock lock(mu_);
  if (const Json* devs = findKey(*j, "devices"); devs && devs->is_array()) {
    for (const Json& e : *devs) {
      auto d = deviceFromJson(e);
      if (!d || !validDevice(d.value())) continue;
      d->Online = false;  // the mesh service says afresh who is online
      devices_[d->ID] = std::move(d.value());
    }
  }
  if (const Json* states = findKey(*j, "states"); states && states->is_object()) {
    for (auto it = states->begin(); it != states->end(); ++it) {
      if (!devices_.count(it.key()) || it.value().is_null()) continue;
      auto st = peerStateFromJson(it.value());
      if (!st || !acceptPeerState(st.value())) continue;
      peers_[it.key()].state = std::move(st.value());
    }
  }
}

void Engine::scheduleSave() {
  MutexLock lock(saveMu_);
  cacheDirty_ = true;
  if (saveStopped_) return;
  if (!saveTimer_) saveTimer_ = std::make_unique<Timer>();
  // Requests within the 2 s ride on the pending save.
  if (!saveTimer_->pending()) saveTimer_->start(kSaveDelay, [this] { saveCacheIfChanged(); });
}

void Engine::saveCacheIfChanged() {
  {
    MutexLock lock(saveMu_);
    if (!cacheDirty_) return;
    cacheDirty_ = false;
  }
  // A change after this point marks the cache again and is written too.
  saveCacheNow();
}

void Engine::saveCacheNow() {
  OrderedJson j;
  {
    MutexLock lock(mu_);
    OrderedJson devs = OrderedJson::array();
    for (const auto& [id, d] : devices_) devs.push_back(deviceToJson(d));
    OrderedJson states = OrderedJson::object();
    for (const auto& [id, rec] : peers_) {
      if (rec.state) states[id] = peerStateToJson(*rec.state);
    }
    j["devices"] = std::move(devs);
    j["states"] = std::move(states);
  }
  // The cache only saves work at the next start: a failed write is retried
  // with the next change.
  if (!mkdirAll(opt_.DataDir, 0700)) return;
  if (Status st = writeFileAtomic(cachePath(), dumpJson(j, 1) + "\n", 0600); !st) {
    debugf("peers.json not written: %s", st.error().message().c_str());
  }
}

}  // namespace qlm
