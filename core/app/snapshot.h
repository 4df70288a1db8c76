// The Snapshot: a read-only picture of the whole state, from which every
// front end draws. Each call to App::Snapshot builds a new, independent
// value; it has a JSON form for front ends that read it as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/config.h"
#include "core/wan/net_facts.h"

namespace qlm {

struct ProviderInfo {
  std::string ID;
  std::string Name;
};

struct ServiceInfo {
  bool Connected = false;
  std::string LastError;
};

struct FolderView {
  std::string ID;
  std::string Label;
  std::string Dir;
  std::string StatusText;
  int64_t Files = 0;
  int64_t Size = 0;
  std::vector<std::string> OnDevices;
  bool Missing = false;
  bool Paused = false;
  // While a pull runs: the files and bytes of its work, those it has left, the rate at which file
  // bytes arrive (bytes per second, over the last seconds), and the time
  // left at that rate (-1 until the rate is steady enough to tell). All 0
  // otherwise.
  int64_t FilesToPull = 0;
  int64_t BytesToPull = 0;
  int64_t FilesLeft = 0;
  int64_t BytesLeft = 0;
  int64_t Rate = 0;
  int64_t SecondsLeft = -1;

  // The folder as it appears in the snapshot's JSON form.
  std::string toJson(int indent = -1) const;
};

// A folder that another computer offers and this one does not sync.
struct AvailableFolder {
  std::string ID;
  std::string Label;
  std::string Rel;
  int64_t Gen = 0;
  std::string From;
  std::string FromID;
  bool Reachable = false;
  std::string SuggestedPath;
};

// How a computer of the account is reached now.
enum class DeviceState { thisComputer, lan, direct, relay, waiting, connecting, offline };
// "this", "lan", "direct", "relay", "waiting", "connecting", "offline": the
// snapshot's JSON form.
std::string_view text(DeviceState s);

// One other computer of the account and how it is reached.
struct PeerStatus {
  std::string ID;
  std::string Name;
  DeviceState Reach = DeviceState::offline;
  std::string Text;
  std::string Via;
  std::string Route;
  int64_t LastSeen = 0;
  std::string Detail;
  std::string Platform;
};

struct NetworkInfo {
  NatClass NAT = NatClass::none;
  PortMapState PortMap = PortMapState::notTried;
  // For doubleNat: what gave it away ("upnp gave 10.0.0.1", "router says
  // 10.0.0.1, STUN sees 203.0.113.7").
  std::string PortMapDetail;
  bool NAT64 = false;
  int UDPPort = 0;
  int TCPPort = 0;

  // The port mapper's status text: text(PortMap), and for doubleNat the
  // detail in brackets ("double NAT (upnp gave 10.0.0.1)").
  std::string portMapStatus() const;
};

struct Snapshot {
  bool SignedIn = false;
  bool Removed = false;
  std::optional<Account> account;
  std::string DeviceID;
  std::string DeviceName;
  std::vector<ProviderInfo> Providers;
  std::string SigningIn;
  std::string SignInError;
  ServiceInfo ServiceState;
  std::vector<FolderView> Folders;
  std::vector<AvailableFolder> Available;
  std::vector<PeerStatus> Devices;
  int64_t Recovered = 0;
  NetworkInfo Network;

  // The JSON form, compact or indented by `indent` spaces.
  std::string toJson(int indent = -1) const;
};

}  // namespace qlm
