// Announced state: what this computer announces on its control streams,
// what it accepts from peers, and the per-device status lines of the
// snapshot. The records and the device cache are the peer book's.
//
// Locks: myState reads each folder's published generation (its own small
// lock) and the link table under mu_; the book's mutex is taken inside
// the engine's, never the other way round.
#include <algorithm>

#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/base/log.h"
#include "core/link/connector.h"
#include "core/link/lan.h"
#include "core/link/peer_state_json.h"
#include "core/proto/device_json.h"
#include "core/sync/folder_peers.h"
#include "core/sync/folder_state.h"

namespace qlm {

PeerState Engine::myState() {
  MutexLock lock(mu_);
  PeerState st;
  st.Name = cfg_.Name;
  // Relaying is offered only while something serves "relay" streams;
  // without a handler they are closed unanswered.
  st.Relay = table_->offersRelay();
  for (const auto& [id, f] : folders_) {
    st.Folders.push_back(FolderInfo{id, f->label(), f->folder().Rel, f->gen()});
  }
  st.Reach = table_->reach();
  return st;
}

void Engine::onPeerState(const std::string& peer, PeerState st) {
  if (!acceptPeerState(st)) return;
  // A change the cache shows is saved by the book within 2 s.
  if (book_->takeState(peer, std::move(st))) {
    pokeConnector();
    update();
  }
  table_->announced(peer);
}

std::vector<PeerFolders> Engine::peerFoldersLocked() {
  std::vector<PeerFolders> out;
  for (PeerBook::Announced& a : book_->announced()) {
    PeerFolders p;
    p.id = a.id;
    p.name = std::move(a.name);
    p.listed = a.listed;
    p.linked = table_->link(a.id) != nullptr;
    p.folders = std::move(a.state.Folders);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<PeerStatus> Engine::peerStatuses() {
  std::vector<PeerStatus> out;
  std::shared_ptr<Connector> conn = connector();
  for (const Device& d : devices()) {
    PeerStatus ps;
    ps.ID = d.ID;
    ps.Name = d.Name;
    ps.LastSeen = d.LastSeen;
    ps.Platform = d.Platform;
    if (d.ID == id()) {
      ps.Reach = DeviceState::thisComputer;
      ps.Text = "This computer";
    } else if (auto l = link(d.ID)) {
      const Path& p = l->path();
      ps.Route = p.text();
      if (p.kind == Path::Kind::relay) {
        ps.Reach = DeviceState::relay;
        ps.Via = deviceName(p.via);
        ps.Text = "Connected through " + ps.Via;
      } else if (p.kind == Path::Kind::lan) {
        ps.Reach = DeviceState::lan;
        ps.Text = "Connected on this network";
      } else {
        ps.Reach = DeviceState::direct;
        ps.Text = "Connected directly";
      }
    } else if ((conn && d.Online) || !lanAddr(d.ID).empty()) {
      // Reachable: listed online while the manager runs, or heard on this
      // network within 15 s. Waiting after a failed attempt, else a link
      // is being made.
      std::optional<ConnRecord> rec = conn ? conn->record(d.ID) : std::nullopt;
      if (rec && rec->waiting) {
        ps.Reach = DeviceState::waiting;
        ps.Text = "Waiting to reach " + d.Name;
        ps.Detail = rec->lastErr;
      } else {
        ps.Reach = DeviceState::connecting;
        ps.Text = "Connecting";
      }
    } else {
      ps.Reach = DeviceState::offline;
      ps.Text = "Offline";
    }
    out.push_back(std::move(ps));
  }
  return out;
}

}  // namespace qlm
