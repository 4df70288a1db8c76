/*
 * Condenses the peers' announced folder lists into offers to join, one status line, and device
 * names per folder. Each function makes its own pass over the same picture and keeps nothing
 * between calls; only networkFolders skips peers that are not listed.
 */
#include "core/sync/folder_peers.h"

#include <algorithm>

#include "core/proto/device.h"

namespace qlm {

std::vector<NetFolder> networkFolders(const std::vector<PeerFolders>& peers,
                                      const std::function<bool(const std::string&)>& syncedHere) {
  std::map<std::string, NetFolder> byID;
  for (const PeerFolders& p : peers) {
    if (!p.listed) continue;
    for (const FolderInfo& f : p.folders) {
      if (syncedHere(f.ID)) continue;
      auto it = byID.find(f.ID);
      // The first offer stays unless it is unlinked and this one is linked; once a linked offer is
      // held, later ones change nothing.
      if (it != byID.end() && (it->second.Reachable || !p.linked)) continue;
      byID[f.ID] = NetFolder{f.ID, f.Label, f.Rel, f.Gen, p.name, p.id, p.linked};
    }
  }
  std::vector<std::pair<std::string, NetFolder>> keyed;
  // byID is walked in ID order and the sort is stable, so equal labels end up ordered by folder
  // ID.
  for (auto& [id, nf] : byID) keyed.emplace_back(lowerText(nf.Label), std::move(nf));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NetFolder> out;
  for (auto& [k, nf] : keyed) out.push_back(std::move(nf));
  return out;
}

std::string idleStatus(const std::vector<PeerFolders>& peers, const std::string& folderID) {
  const PeerFolders* first = nullptr;
  for (const PeerFolders& p : peers) {
    bool lists = std::any_of(p.folders.begin(), p.folders.end(), [&](const FolderInfo& f) { return f.ID == folderID; });
    if (!lists) continue;
    if (p.linked) return kStatusUpToDate;
    // Naming the lowest device ID keeps the text the same whatever order the peers come in.
    if (!first || p.id < first->id) first = &p;
  }
  if (!first) return kStatusNotShared;
  return kStatusWaitingPrefix + first->name;
}

std::map<std::string, std::vector<std::string>> folderDevices(const std::vector<PeerFolders>& peers) {
  std::map<std::string, std::vector<std::string>> out;
  for (const PeerFolders& p : peers) {
    for (const FolderInfo& f : p.folders) out[f.ID].push_back(p.name);
  }
  for (auto& [id, names] : out) std::sort(names.begin(), names.end());
  return out;
}

}  // namespace qlm
