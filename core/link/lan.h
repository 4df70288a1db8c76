// LAN discovery: the TCP listener for links, the beacon sender and
// receiver, the sightings of other devices, and the rule that decides when
// to dial a sighted device (the smaller device ID gets a 4 s head start;
// dials to one device are at least 5 s apart). A beacon from a device not
// linked to this one is answered at once with a beacon of this computer's
// (at most once per device per 15 s), so a computer that just started
// hears the others without waiting for their next round.
//
// Threads: the accept loop, the beacon sender, the beacon receiver, one
// per accepted connection (its handshake) and one per dial; all end by
// close(). The LAN lock guards the sightings and the dial times; it is
// never held while dialling or while the hooks run.
//
// Anyone on the network may connect, so the handshakes in flight are
// bounded: at most `maxHandshakes` at once and `maxHandshakesPerAddress`
// from one source address. A connection over either bound makes room by
// closing the oldest connection (of that address, or overall) whose
// handshake has not finished; each handshake also has its own deadline.
// The handshake table has its own lock, never held with the LAN lock or
// while a hook runs.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/stream.h"
#include "core/base/sync.h"
#include "core/base/thread_group.h"
#include "core/link/tcp.h"

namespace qlm {

struct LanOptions {
  std::string ownID;
  std::string host;           // listen address; "" = every address
  int port = 47781;           // TCP link port; 0 = any free port
  int beaconPort = 47780;     // <= 0: no beacons
  Duration beaconInterval{};  // between rounds of beacons; 0: kBeaconInterval (tests lengthen it)
  bool noBeacons = false;
  bool forceRelayOnly = false;      // no LAN dials; every incoming connection closed at once
  int maxHandshakes = 64;           // handshakes in flight at once (at least 1)
  int maxHandshakesPerAddress = 8;  // of those, from one source address (at least 1)
};

// What the server handshake of one accepted connection tells the listener.
class HandshakeTicket {
 public:
  virtual ~HandshakeTicket() = default;
  // The handshake finished (either way): the connection is no longer one
  // the listener may close to make room. Call before the link is handed on.
  virtual void finished() = 0;
};

// What LAN discovery asks of the engine. Each hook is called without the
// LAN lock held and may take the engine lock.
struct LanHooks {
  std::function<std::string()> accountTag;
  std::function<bool(const std::string& id)> onDeviceList;
  // The rank of the current link's path to the device (0 when none).
  std::function<int(const std::string& id)> linkRank;
  // Dials "addr" over TCP expecting `id`, and hands a link to the table.
  std::function<Status(const std::string& addr, const std::string& id)> dial;
  // Runs the server handshake on an accepted connection and hands a link
  // to the table; errors are dropped. The listener may close `conn` until
  // `ticket.finished()` is called.
  std::function<void(std::shared_ptr<FdStream> conn, HandshakeTicket& ticket)> serve;
  std::function<std::string(const std::string& id)> deviceName;
};

// How often every computer sends its beacon.
inline constexpr Duration kBeaconInterval = std::chrono::seconds(3);
// How long a beacon keeps its sender reachable.
inline constexpr Duration kSightingFresh = std::chrono::seconds(15);

// A device heard on the LAN: where to dial it, when this address was first
// heard, and when the latest beacon came.
struct LanSighting {
  std::string addr;
  Clock::time_point first;
  Clock::time_point last;
};

// The dial rule, given the sighting and the time of the last LAN dial to
// the device (none: time_point{}): the beacon is fresh (under 15 s); the
// smaller device ID may dial at once, the greater one only 4 s after it
// first heard the address; dials to one device are at least 5 s apart.
bool lanDialAllowed(const std::string& ownID, const std::string& peerID, const LanSighting& seen,
                    Clock::time_point lastDial, Clock::time_point now);

class LanNet {
 public:
  // Opens the listener (on a free port if the asked one is taken) and the
  // beacon socket, and starts the threads. Error: "cannot open a network
  // port: %w" when no TCP port can be opened at all. Without a beacon
  // socket it logs "LAN beacons unavailable: %v" and runs without beacons.
  static Result<std::unique_ptr<LanNet>> start(LanOptions opt, LanHooks hooks);
  ~LanNet();
  LanNet(const LanNet&) = delete;
  LanNet& operator=(const LanNet&) = delete;

  // Ends every thread (waiting for them). Idempotent.
  void close() EXCLUDES(mu_);
  // The TCP port actually listened on.
  int port() const { return port_; }
  // Where device `id` was heard within the last 15 s ("IP:port"), or "".
  std::string lanAddr(const std::string& id) EXCLUDES(mu_);
  // Dials device `id` if the rules allow it now.
  void maybeDial(const std::string& id) EXCLUDES(mu_);
  // Takes one datagram from `srcIP` as the receiver does.
  void onDatagram(const std::string& srcIP, std::string_view data) EXCLUDES(mu_);
  // Accepted connections whose server hook is still running.
  size_t handshakesInFlight() EXCLUDES(hsMu_);

 private:
  struct Pending {
    uint64_t id;
    std::string source;  // the remote IP
    std::shared_ptr<FdStream> conn;
    bool finished = false;  // the handshake is over: never closed to make room
    bool dropped = false;   // closed to make room; its thread is ending
  };
  class Ticket;

  LanNet(LanOptions opt, LanHooks hooks) : opt_(std::move(opt)), hooks_(std::move(hooks)) {}
  void acceptLoop();
  // Makes room for and records a connection from `source`; none when no
  // slot came free in time (the connection is then to be closed).
  std::optional<uint64_t> admit(const std::string& source, const std::shared_ptr<FdStream>& conn) EXCLUDES(hsMu_);
  // Closes the oldest unfinished connection among those `match` selects;
  // false when there is none. Entries stay until their threads end.
  template <class Match>
  bool dropOldestLocked(Match match) REQUIRES(hsMu_);
  void release(uint64_t id) EXCLUDES(hsMu_);
  void serveOne(uint64_t id, std::shared_ptr<FdStream> conn);
  void beaconSend();
  void beaconRecv();
  void sendBeacon();

  const LanOptions opt_;
  const LanHooks hooks_;
  std::unique_ptr<TcpListener> ln_;
  int port_ = 0;
  int udp_ = -1;      // the beacon socket, or -1
  int udpWake_ = -1;  // eventfd that ends the receiver
  StopSignal stop_;
  Wakeup answer_;  // a beacon to send now, between the rounds
  ThreadGroup threads_;

  Mutex mu_;
  std::map<std::string, LanSighting> seen_ GUARDED_BY(mu_);
  std::map<std::string, Clock::time_point> tries_ GUARDED_BY(mu_);
  std::map<std::string, Clock::time_point> answered_ GUARDED_BY(mu_);  // when a beacon last answered the device
  bool closed_ GUARDED_BY(mu_) = false;

  Mutex hsMu_;                                    // the handshake table; never held with mu_ or across a hook
  std::list<Pending> pending_ GUARDED_BY(hsMu_);  // oldest first
  uint64_t nextID_ GUARDED_BY(hsMu_) = 0;
  bool crowded_ GUARDED_BY(hsMu_) = false;  // connections were closed to make room
  bool full_ GUARDED_BY(hsMu_) = false;     // connections are being refused
  Wakeup slotFreed_;
};

}  // namespace qlm
