/*
 * Keeps the device list and the peer records in memory under one mutex and mirrors part of them to
 * a JSON cache. Changes worth saving go through scheduleSave, which marks the book dirty and
 * starts a timer; its callback clears the mark and writes a snapshot. Because scheduleSave and the
 * save functions take the mutex themselves, they are called only after it is released. Of each
 * record just the announced state is written, so back-off, link times and pulled generations start
 * afresh with the process.
 */
#include "core/link/peer_book.h"

#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/proto/device_json.h"
#include "core/link/peer_state_json.h"

namespace qlm {
namespace {

constexpr Duration kSaveDelay = std::chrono::seconds(2);

// Whether a new announcement differs from the previous one in what the
// cache and the interface show: name, reachable list, and the folders'
// IDs with their labels and relative paths. Generations and the relay
// flag do not count.
bool announcementChanged(const PeerState& before, const PeerState& now) {
  // With equal counts and distinct IDs, looking up each new folder among the old ones is enough.
  // Going from folders {a, b} to {a} is caught here; the loop below would find a unchanged and
  // miss it.
  if (before.Folders.size() != now.Folders.size() || before.Name != now.Name) return true;
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
  };
  // Order counts here: "x,y" against "y,x" is a change, which is why the announced list is
  // expected sorted.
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

PeerBook::PeerBook(std::string dataDir) : dataDir_(std::move(dataDir)) { load(); }

PeerBook::~PeerBook() { close(); }

// ---- the device list ----

DeviceListChange PeerBook::setDevices(std::vector<Device> list) {
  std::map<std::string, Device> table;
  for (Device& d : list) {
    // Of two valid entries with one ID the later wins. The move takes place in the assignment,
    // after d.ID has served as the key.
    if (validDevice(d)) table[d.ID] = std::move(d);
  }
  DeviceListChange out;
  {
    MutexLock lock(mu_);
    // Both comparisons need the old list, so they run before devices_ is replaced. A device not
    // listed before counts as offline and away: a new one that is online is due at once, and one
    // already online is due again when it joins this network.
    for (const auto& [id, d] : table) {
      auto before = devices_.find(id);
      const bool wasOnline = before != devices_.end() && before->second.Online;
      const bool wasNear = before != devices_.end() && before->second.SameNetwork;
      if ((d.Online && !wasOnline) || (d.SameNetwork && !wasNear)) out.due.push_back(id);
    }
    for (const auto& [id, d] : devices_) {
      auto now = table.find(id);
      // A new key under the same ID also counts as gone, so one ID can appear in both `gone` and
      // `due`, for example when it comes online with another key.
      if (now == table.end() || now->second.Pub != d.Pub) out.gone.push_back(id);
    }
    for (auto it = peers_.begin(); it != peers_.end();) {
      it = table.count(it->first) ? std::next(it) : peers_.erase(it);
    }
    devices_ = std::move(table);
  }
  scheduleSave();
  return out;
}

std::vector<Device> PeerBook::devices() {
  std::vector<Device> out;
  {
    MutexLock lock(mu_);
    for (const auto& [id, d] : devices_) out.push_back(d);
  }
  sortDevicesByName(out);
  return out;
}

bool PeerBook::listed(const std::string& id) {
  MutexLock lock(mu_);
  return devices_.count(id) != 0;
}

bool PeerBook::listedWithKey(const std::string& id, const std::string& pubText) {
  MutexLock lock(mu_);
  auto d = devices_.find(id);
  return d != devices_.end() && d->second.Pub == pubText;
}

void PeerBook::allOffline() {
  MutexLock lock(mu_);
  // Clearing the flags also makes the next setDevices report every device that is online then as
  // due. Nothing is saved, since load clears the flag anyway.
  for (auto& [id, d] : devices_) d.Online = false;
}

// For callers that already hold mu_, such as announced; deviceName would lock it a second time.
std::string PeerBook::deviceNameLocked(const std::string& id) {
  if (auto d = devices_.find(id); d != devices_.end() && !d->second.Name.empty()) return d->second.Name;
  if (auto p = peers_.find(id); p != peers_.end() && p->second.state && !p->second.state->Name.empty()) {
    return p->second.state->Name;
  }
  return kAnotherDevice;
}

std::string PeerBook::deviceName(const std::string& id) {
  MutexLock lock(mu_);
  return deviceNameLocked(id);
}

// ---- the records ----

bool PeerBook::takeState(const std::string& peer, PeerState st) {
  bool changed = false;
  {
    MutexLock lock(mu_);
    PeerRecord& rec = peers_[peer];
    // Compared before the move below overwrites the old state. The new state is stored even when
    // this is false, so fresh generations are visible in memory without causing a save.
    changed = !rec.state || announcementChanged(*rec.state, st);
    rec.state = std::move(st);
  }
  if (changed) scheduleSave();
  return changed;
}

void PeerBook::noteLinked(const std::string& peer, const Path& path) {
  MutexLock lock(mu_);
  PeerRecord& rec = peers_[peer];
  rec.fails = 0;
  rec.failUntil = {};
  rec.lastLink = Clock::now();
  // A link over tcp or a relay leaves the last QUIC address as it was.
  if (path.net == Path::Net::quic && !path.addr.empty()) rec.lastQUIC = path.addr;
}

void PeerBook::noteLinkEnded(const std::string& peer) {
  MutexLock lock(mu_);
  // Looks up without inserting: the link of a device just dropped from the list may end
  // afterwards, and that must not bring its record back.
  if (auto rec = peers_.find(peer); rec != peers_.end()) rec->second.linkEnded = Clock::now();
}

std::vector<std::string> PeerBook::peerIDs() {
  std::vector<std::string> ids;
  MutexLock lock(mu_);
  for (const auto& [id, rec] : peers_) ids.push_back(id);
  return ids;
}

std::vector<PeerBook::Announced> PeerBook::announced() {
  std::vector<Announced> out;
  MutexLock lock(mu_);
  for (const auto& [id, rec] : peers_) {
    if (!rec.state) continue;
    out.push_back(Announced{id, deviceNameLocked(id), devices_.count(id) != 0, *rec.state});
  }
  return out;
}

// ---- the cache ----

std::string PeerBook::cachePath() const { return joinPath(dataDir_, "peers.json"); }

void PeerBook::load() {
  auto text = readFile(cachePath());
  if (!text) return;  // missing or unreadable: start empty
  auto j = parseJson(text.value());
  if (!j || !j->is_object()) return;
  // Devices come first because a state is kept only for an ID already in devices_. Nothing here
  // sets dirty_, so loading alone never leads to a write.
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
      // The file's states pass the same rules as a peer's announcement; one that fails is skipped
      // and the rest still load.
      if (!st || !acceptPeerState(st.value())) continue;
      peers_[it.key()].state = std::move(st.value());
    }
  }
}

void PeerBook::scheduleSave() {
  MutexLock lock(mu_);
  // Set even after close, when no timer is started any more.
  dirty_ = true;
  if (closed_) return;
  if (!saveTimer_) saveTimer_ = std::make_unique<Timer>();
  // Requests within the 2 s ride on the pending save.
  if (!saveTimer_->pending()) saveTimer_->start(kSaveDelay, [this] { saveIfChanged(); });
}

void PeerBook::saveIfChanged() {
  {
    MutexLock lock(mu_);
    if (!dirty_) return;
    dirty_ = false;
  }
  // A change after this point marks the cache again and is written too.
  saveNow();
}

void PeerBook::saveNow() {
  OrderedJson j;
  {
    // The snapshot is built under the mutex and written after it is released, so slow disk work
    // does not hold up other callers.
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
  if (!mkdirAll(dataDir_, 0700)) return;
  if (Status st = writeFileAtomic(cachePath(), dumpJson(j, 1) + "\n", 0600); !st) {
    debugf("peers.json not written: %s", st.error().message().c_str());
  }
}

void PeerBook::close() {
  std::unique_ptr<Timer> timer;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The timer is moved out so that it is destroyed without the mutex. Its callback locks mu_,
    // and waiting for that callback while holding mu_ would deadlock.
    timer = std::move(saveTimer_);
  }
  timer.reset();  // waits for a save under way
  // Writes what a save still pending on the timer would have written; does nothing if the book is
  // unchanged.
  saveIfChanged();
}

}  // namespace qlm
