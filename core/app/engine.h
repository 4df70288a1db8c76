// The sync engine: owns the configuration record (guarded by its mutex),
// the synced folders, and composes the link layer: the peer book and the
// link table (core/link), the LAN listener and the connection manager; the
// UDP socket joins them as it is added. Created by NewEngine, started once,
// stopped once (a second Stop does nothing). Safe to call from any thread.
//
// Lock order, outermost first; each lock may be taken while those above it
// are held, never the other way round:
//   App::mu_           nothing else held
//   Connector::mu_     App::mu_
//   Engine::mu_        App::mu_
//   LinkTable::mu_     App::mu_, Connector::mu_, Engine::mu_
//   PeerBook::mu_      any of the above
//   a folder's mutex   App::mu_, Engine::mu_
//   a folder's streamMu_  Engine::mu_ (pausing closes its streams under it)
// No lock is held across I/O or while the table or the book calls a hook.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/account/hub.h"
#include "core/app/config.h"
#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/sync/trash.h"
#include "core/base/thread_group.h"
#include "core/link/identity.h"
#include "core/link/link.h"
#include "core/link/link_table.h"
#include "core/link/msg.h"
#include "core/link/peer_book.h"
#include "core/link/peer_state.h"
#include "core/link/tcp.h"
#include "core/link/tls_session.h"
#include "core/proto/device.h"
#include "core/sync/pull_queue.h"

namespace qlm {

class Connector;
class FolderState;
class TransferProgress;
class Relay;
class LanNet;
class UdpNet;
struct NetworkInfo;
struct PeerStatus;
struct FolderView;
struct NetFolder;
struct PeerFolders;

inline constexpr int kDefaultLANPort = 47781;
inline constexpr int kDefaultBeaconPort = 47780;
inline constexpr int kDefaultUDPPort = 47782;

// The public STUN servers used when no list is given at all.
std::vector<std::string> defaultSTUNServers();

struct EngineOptions {
  std::string DataDir;                                  // set by OpenApp
  IdentityRef DeviceIdentity;                           // set by OpenApp
  std::function<void()> OnUpdate;                       // run on every engine change; never blocks
  int LANPort = 0;                                      // 0: 47781; < 0: no LAN listener
  int BeaconPort = 0;                                   // 0: 47780; < 0: no beacons
  int UDPPort = 0;                                      // 0: 47782; < 0: no UDP socket
  std::string LANHost;                                  // bind address of the LAN listener; "" = all
  std::optional<std::vector<std::string>> STUNServers;  // none given: the defaults
  bool NoPortMap = false;
  bool NoBirthday = false;
  bool ForceRelayOnly = false;
  bool NoLANBeacons = false;
  bool NoPeerRelay = false;
  bool AnyPorts = false;  // bind the listener and UDP socket to any port
  // Handshakes in flight on the LAN listener (0: 64) and from one source
  // address (0: 8); the oldest unfinished one makes room for a new one.
  int MaxHandshakes = 0;
  int MaxHandshakesPerAddress = 0;
  // How often a device linked only through a relay is tried for a direct
  // path (0: every 10 minutes); tests shorten it.
  Duration DirectRetry{};
  // Between two rounds of LAN beacons (0: every 3 s); tests lengthen it to
  // show what a computer hears without waiting for a round.
  Duration BeaconInterval{};
  // Added to every wall-clock reading of the engine: the times it records
  // for deletions and scans, the generations, the trash's stamps and its
  // pruning. Lets a test set one computer's clock apart from the others'.
  Duration ClockOffset{};
};

inline constexpr int kDefaultMaxHandshakes = 64;
inline constexpr int kDefaultMaxHandshakesPerAddress = 8;

class Engine {
 public:
  // Applies the option defaults and takes ownership of the configuration.
  static std::unique_ptr<Engine> newEngine(EngineOptions opt, Config cfg);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the engine's subsystems in order. Fails only when the LAN
  // listener cannot be opened.
  Status start() EXCLUDES(mu_);
  // Stops everything; a second call does nothing.
  void stop() EXCLUDES(mu_);
  const std::string& id() const { return opt_.DeviceIdentity->id(); }
  const EngineOptions& options() const { return opt_; }
  const std::string& dataDir() const { return opt_.DataDir; }
  // The data directory's trash, shared by every folder; keeps the count.
  Trash& trash() { return *trash_; }
  bool isStopped() EXCLUDES(mu_);

  // Signals a change of what the snapshot shows. Never blocks; may be
  // called with any lock held.
  void update() const;

  // Runs `f` with the configuration under the engine mutex and returns its
  // result. `f` must not block on I/O other than the configuration save.
  template <class F>
  auto withConfig(F&& f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return f(cfg_);
  }

  // The stop signal: fired by Stop; engine-wide loops end on it.
  StopSignal& stopSignal() { return stopCh_; }
  // The wall clock as the engine reads it (ns since 1970), with the
  // options' offset.
  int64_t wallNanos() const;

  // ---- folders (implemented in engine_folders.cpp) ----

  // Creates the folder's state (its index loaded) and, while the engine
  // runs, starts its task; before Start it does nothing (Start starts every
  // configured folder). Refuses a folder ID that is not safe as a file name.
  Status startFolder(const Folder& f) EXCLUDES(mu_);
  // The running folders, sorted by label without regard to case.
  std::vector<std::shared_ptr<FolderState>> folders() EXCLUDES(mu_);
  // The running folder `id`, or null.
  std::shared_ptr<FolderState> folderState(const std::string& id) EXCLUDES(mu_);
  // Whether folder `id` is synced here (configured, running or not).
  bool hasFolder(const std::string& id) EXCLUDES(mu_);
  // The text of the overlap of `path` with a folder synced here, or "".
  std::string pathConflict(const std::string& path) EXCLUDES(mu_);
  // Adds a folder (a new one, or one another computer offers): the
  // configuration is saved first, then the folder starts. A failed save
  // leaves nothing behind. Error texts are shown to the user as they are.
  Status addFolder(const Folder& f) EXCLUDES(mu_);
  // Stops syncing folder `id` here. Its files and recovered files stay; its
  // index and identity marker are deleted. Never fails.
  void removeFolder(const std::string& id) EXCLUDES(mu_);
  // Pauses or resumes folder `id` ("" = every folder), saved in the
  // configuration first. A paused folder is neither pulled nor served: its
  // pulls and the transfers it serves stop at once (a file half received
  // is dropped with its temporary file and fetched whole after resuming).
  // Resuming looks at every peer again.
  Status setPaused(const std::string& id, bool paused) EXCLUDES(mu_);
  // Folders other computers offer that this one does not sync, sorted by
  // label without regard to case.
  std::vector<NetFolder> networkFolders() EXCLUDES(mu_);
  // The folder's status line: pull status, else its problem, else the idle
  // status. (Named apart from the Status type.)
  std::string folderStatus(const std::string& id) EXCLUDES(mu_);
  // One view per folder synced here, sorted by label, as the snapshot
  // shows them. Never waits for a scan.
  std::vector<FolderView> folderViews() EXCLUDES(mu_);

  // ---- links, devices and peer state (engine_links.cpp, engine_peers.cpp) ----

  // The link table and the peer book (core/link), for callers that work
  // with them directly; they live as long as the engine.
  LinkTable& linkTable() { return *table_; }
  PeerBook& peerBook() { return *book_; }

  // Serves a stream of a kind the link table does not serve itself.
  using StreamHandler = LinkTable::StreamHandler;
  // Sets the handler of stream kind `kind` (LinkTable::setStreamHandler).
  // "sync" is served by serveSync from the start.
  void setStreamHandler(const std::string& kind, StreamHandler h);
  // Runs after every accepted announcement of a peer, outside every lock
  // (the pull scheduler looks at the announced generations).
  void setAnnounceHook(std::function<void(const std::string& peer)> hook);
  // Offers a new authenticated link; the table keeps it or closes it.
  void addLink(std::shared_ptr<Link> l);
  // The peer's current link, or null.
  std::shared_ptr<Link> link(const std::string& peer);
  // Wakes every link's control stream: the current state goes out at once
  // (at most one message per 150 ms per link). Call after a folder is
  // added, removed or changes, after a pull that applied something, and
  // when this computer's name changes.
  void kickAll();
  // Whether device `id` with key `pub` may link: on the device list with
  // that key, not this computer, and this computer not removed.
  bool trust(const std::string& id, const Ed25519Pub& pub) EXCLUDES(mu_);
  // Replaces the account's device list; links to devices that left it or
  // changed key are closed.
  void setDevices(std::vector<Device> list) EXCLUDES(mu_);
  // The device list, sorted by lower-cased name.
  std::vector<Device> devices();
  // The name to show or log for a device: the device list's, else the one
  // it announced, else "another device".
  std::string deviceName(const std::string& id);
  // Dials "host:port" over TCP, runs the handshake expecting device
  // `expected` ("" = any device of the account) and hands the link to the
  // table. Blocks for at most `connectTimeout` plus 15 s.
  Status dialTCP(const std::string& addr, const std::string& expected, Duration connectTimeout);
  // The TCP port of the LAN listener, or 0 when none runs.
  int lanPort() EXCLUDES(mu_);
  // The UDP subsystem's network facts (NAT class, NAT64, UDP port) and the
  // LAN listener's port; empty fields for what does not run.
  NetworkInfo networkInfo() EXCLUDES(mu_);
  // The UDP subsystem while it runs, or null.
  std::shared_ptr<UdpNet> udp() EXCLUDES(mu_);
  // Where device `id` was heard on the LAN within 15 s, or "".
  std::string lanAddr(const std::string& id) EXCLUDES(mu_);
  // This computer's account tag for LAN beacons.
  std::string accountTag() EXCLUDES(mu_);
  // Wakes the connection manager without waiting (nothing before Start).
  void pokeConnector() EXCLUDES(mu_);
  // The pairs of other computers this one relays now.
  size_t relayedPairs();

  // This computer's announcement: name, running folders with their
  // generations, peers linked not through a relay, relay offered.
  PeerState myState() EXCLUDES(mu_);
  // Takes a peer's announcement (limits applied; ignored when over them).
  void onPeerState(const std::string& peer, PeerState st) EXCLUDES(mu_);
  // One status line per device of the list, in the order of Devices.
  std::vector<PeerStatus> peerStatuses() EXCLUDES(mu_);
  // The device cache "peers.json": its path, a save within 2 s, a save now.
  std::string cachePath() const { return book_->cachePath(); }
  void scheduleSave() { book_->scheduleSave(); }
  void saveCacheNow() { book_->saveNow(); }

  // ---- pull scheduling (implemented in engine_pull.cpp) ----

  // Queues a pull of every folder whose generation a linked peer announced
  // differently from the one last pulled from it; a peer still backed off
  // after failures is looked at again when its back-off ends.
  void evalAll() EXCLUDES(mu_);
  void evalPeer(const std::string& peer) EXCLUDES(mu_);
  // Sets a folder's pull status line ("" removes it) and signals a change.
  void setStatus(const std::string& folder, const std::string& text) EXCLUDES(mu_);

  // ---- the mesh service handle (implemented in engine_hub.cpp) ----

  // Puts `hub` into the hub slot (null empties it) and signals a change.
  void setHub(std::shared_ptr<Hub> hub) EXCLUDES(mu_);
  // The hub, or null while no session with the mesh service is up.
  std::shared_ptr<Hub> getHub() EXCLUDES(mu_);
  // A session of `hub` ended: the slot is emptied if it holds `hub`, and,
  // unless another hub took its place, every device is shown offline.
  void hubEnded(const Hub* hub) EXCLUDES(mu_);
  // A signal relayed by the mesh service, taken only when `from` is on the
  // device list: by the signal handler when one is set, else by the hole
  // puncher (dropped with a debug line while no UDP subsystem runs).
  void onSignal(const std::string& from, const std::string& data) EXCLUDES(mu_);
  using SignalHandler = std::function<void(const std::string& from, const std::string& data)>;
  void setSignalHandler(SignalHandler h) EXCLUDES(mu_);
  // This device was removed from the account: the configuration is marked
  // removed and saved and every link is closed. True when this call marked
  // it; a second removal notice changes nothing.
  bool markRemoved() EXCLUDES(mu_);

 private:
  Engine(EngineOptions opt, Config cfg);
  void startPruner();

  std::thread pruner_;  // deletes old recovered files; joined by Stop

  // ---- folders: private members ----

  // Start: every configured folder, in the configuration's order.
  void startConfiguredFolders() EXCLUDES(mu_);
  // Stop, under mu_: asks every folder task to end; gives the folders.
  std::vector<std::shared_ptr<FolderState>> stopFoldersLocked() REQUIRES(mu_);
  // Stop, after mu_ is released: waits for the tasks, saves the indexes.
  static void finishFolders(const std::vector<std::shared_ptr<FolderState>>& folders);
  // A folder's index or problem changed, or the folder list did.
  void foldersChanged() EXCLUDES(mu_);
  std::vector<Folder> sortedFolderConfigLocked() REQUIRES(mu_);
  std::string folderStatusLocked(const std::string& id, const std::vector<PeerFolders>& peers) REQUIRES(mu_);
  // The other computers with an announced state, as the folder side needs
  // them (display name, on the device list, linked now, folders).
  std::vector<PeerFolders> peerFoldersLocked() REQUIRES(mu_);

  std::map<std::string, std::shared_ptr<FolderState>> folders_ GUARDED_BY(mu_);
  // Pull progress or the last pull failure, by folder id (the pull
  // scheduler sets it; an entry wins over the folder's own status).
  std::map<std::string, std::string> status_ GUARDED_BY(mu_);
  // The figures of the pull under way, by folder id; set and dropped
  // together with its status line, so none is left once it ends.
  std::map<std::string, std::shared_ptr<TransferProgress>> progress_ GUARDED_BY(mu_);
  // Whether the configuration marks folder `id` paused.
  bool pausedLocked(const std::string& id) REQUIRES(mu_);

  // ---- links, devices and peer state: private members ----

  // Set by the constructor, never replaced: the book first (its cache is
  // loaded), then the table, whose hooks reach the book through the engine.
  std::unique_ptr<PeerBook> book_;
  std::unique_ptr<LinkTable> table_;
  // Relaying through a third computer, this one as requester, relay or
  // target; its streams are served unless NoPeerRelay.
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<LanNet> lan_ GUARDED_BY(mu_);
  std::shared_ptr<UdpNet> udp_ GUARDED_BY(mu_);      // internet paths over UDP, while running
  std::shared_ptr<Connector> conn_ GUARDED_BY(mu_);  // the connection manager, while running

  void initLinks();
  // Makes relay_ and, unless NoPeerRelay, serves "relay" and "relayed"
  // streams with it.
  void initRelay();
  Status startLinks() EXCLUDES(mu_);
  // Starts the UDP subsystem unless UDPPort < 0; a failure is logged and the
  // engine runs with LAN links only.
  void startUDP() EXCLUDES(mu_);
  // A punching signal for the UDP subsystem's puncher.
  void onPunchSignal(const std::string& from, const std::string& data) EXCLUDES(mu_);
  void startConnector() EXCLUDES(mu_);
  std::shared_ptr<Connector> connector() EXCLUDES(mu_);
  // Stop, after the folders: closes the links, the handshakes under way
  // and the LAN listener, joins the link threads and writes the device
  // cache.
  void stopLinks() EXCLUDES(mu_);
  // Whether a link to `peer` may be kept: the engine runs, this computer
  // is not removed, and the peer is on the device list.
  bool admit(const std::string& peer) EXCLUDES(mu_);

  // ---- the mesh service handle: private members ----

  // Stop, after the links: empties the hub slot and closes the hub. The
  // sessions' threads belong to the account session, which joins them.
  void dropHub() EXCLUDES(mu_);
  std::shared_ptr<Hub> hub_ GUARDED_BY(mu_);
  SignalHandler signalHandler_ GUARDED_BY(mu_);

  // ---- pull scheduling: private members ----

  void startPulls();
  // Stop, after the links: waits for the pulls under way, drops the timers.
  void stopPulls() EXCLUDES(mu_);
  // Runs one queued pull on the pull worker of its peer and folder.
  void syncWith(const PullJob& job) EXCLUDES(mu_);
  // setStatus for a pull under way: its figures go and come with the line.
  void setPullStatus(const std::string& folder, const std::string& text,
                     const std::shared_ptr<TransferProgress>& progress) EXCLUDES(mu_);
  std::unique_ptr<PullQueue> pulls_;                                     // set by Start before any link exists
  std::map<std::string, std::unique_ptr<Timer>> retry_ GUARDED_BY(mu_);  // by peer

  const EngineOptions opt_;
  const std::shared_ptr<Trash> trash_;
  StopSignal stopCh_;

  Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace qlm
