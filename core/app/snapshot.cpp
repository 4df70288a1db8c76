/*
 * Turns the state structs of the snapshot into the JSON text that front ends read. The build is
 * one pass over plain values, with no locks and no calls back into the engine, so the struct must
 * be complete beforehand. One folder builder serves both the single-folder form and the full
 * snapshot, which keeps the two alike. Several optional facts are left out when empty, zero or
 * false, so a reader must treat a missing key as that default.
 */
#include "core/app/snapshot.h"

#include "core/base/json.h"

namespace qlm {

// These words are the values of a device's "state" key, so changing one changes what front ends
// must match.
std::string_view text(DeviceState s) {
  switch (s) {
    case DeviceState::thisComputer:
      return "this";
    case DeviceState::lan:
      return "lan";
    case DeviceState::direct:
      return "direct";
    case DeviceState::relay:
      return "relay";
    case DeviceState::waiting:
      return "waiting";
    case DeviceState::connecting:
      return "connecting";
    case DeviceState::offline:
      return "offline";
  }
  // Reached only by a value outside the enumerators, which then shows as an empty state.
  return "";
}

std::string NetworkInfo::portMapStatus() const { return PortMapStatus{PortMap, PortMapDetail}.text(); }
namespace {

OrderedJson folderJson(const FolderView& f) {
  OrderedJson fj;
  fj["id"] = f.ID;
  fj["label"] = f.Label;
  fj["path"] = f.Dir;
  fj["status"] = f.StatusText;
  fj["files"] = f.Files;
  fj["bytes"] = f.Size;
  fj["on_devices"] = f.OnDevices;
  if (f.Missing) fj["missing"] = true;
  if (f.Paused) fj["paused"] = true;
  fj["files_to_pull"] = f.FilesToPull;
  fj["bytes_to_pull"] = f.BytesToPull;
  fj["files_left"] = f.FilesLeft;
  fj["bytes_left"] = f.BytesLeft;
  fj["rate"] = f.Rate;
  // Zero is a real estimate and is written; the unknown value -1 drops the key.
  if (f.SecondsLeft >= 0) fj["seconds_left"] = f.SecondsLeft;
  return fj;
}

}  // namespace

std::string FolderView::toJson(int indent) const { return dumpJson(folderJson(*this), indent); }

std::string Snapshot::toJson(int indent) const {
  OrderedJson j;
  j["signed_in"] = SignedIn;
  j["removed"] = Removed;
  if (account) {
    OrderedJson a;
    a["id"] = account->ID;
    a["provider"] = account->SignInProvider;
    if (!account->Display.empty()) a["display"] = account->Display;
    if (account->Halvex) a["halvex"] = true;
    j["account"] = std::move(a);
  }
  j["device_id"] = DeviceID;
  j["device_name"] = DeviceName;
  // Set before the loop so that an empty list still appears as an array; the other lists below do
  // the same.
  j["providers"] = OrderedJson::array();
  for (const ProviderInfo& p : Providers) j["providers"].push_back({{"id", p.ID}, {"name", p.Name}});
  if (!SigningIn.empty()) j["signing_in"] = SigningIn;
  if (!SignInError.empty()) j["sign_in_error"] = SignInError;
  OrderedJson svc;
  svc["connected"] = ServiceState.Connected;
  if (!ServiceState.LastError.empty()) svc["error"] = ServiceState.LastError;
  j["service"] = std::move(svc);
  j["folders"] = OrderedJson::array();
  for (const FolderView& f : Folders) j["folders"].push_back(folderJson(f));
  j["available"] = OrderedJson::array();
  for (const AvailableFolder& a : Available) {
    OrderedJson aj;
    aj["id"] = a.ID;
    aj["label"] = a.Label;
    if (!a.Rel.empty()) aj["rel"] = a.Rel;
    aj["gen"] = a.Gen;
    aj["from"] = a.From;
    aj["from_id"] = a.FromID;
    aj["reachable"] = a.Reachable;
    aj["suggested_path"] = a.SuggestedPath;
    j["available"].push_back(std::move(aj));
  }
  j["devices"] = OrderedJson::array();
  for (const PeerStatus& d : Devices) {
    OrderedJson dj;
    dj["id"] = d.ID;
    dj["name"] = d.Name;
    dj["state"] = std::string(text(d.Reach));
    dj["text"] = d.Text;
    if (!d.Via.empty()) dj["via"] = d.Via;
    if (!d.Route.empty()) dj["path"] = d.Route;
    if (d.LastSeen != 0) dj["last_seen"] = d.LastSeen;
    if (!d.Detail.empty()) dj["detail"] = d.Detail;
    if (!d.Platform.empty()) dj["platform"] = d.Platform;
    j["devices"].push_back(std::move(dj));
  }
  j["recovered"] = Recovered;
  // Made an object explicitly because every key below is conditional: with nothing known yet,
  // "network" is still an empty object.
  OrderedJson net = OrderedJson::object();
  if (Network.NAT != NatClass::none) net["nat"] = std::string(text(Network.NAT));
  if (Network.PortMap != PortMapState::notTried) net["port_map"] = Network.portMapStatus();
  if (Network.NAT64) net["nat64"] = true;
  if (Network.UDPPort != 0) net["udp_port"] = Network.UDPPort;
  if (Network.TCPPort != 0) net["tcp_port"] = Network.TCPPort;
  j["network"] = std::move(net);
  return dumpJson(j, indent);
}

}  // namespace qlm
