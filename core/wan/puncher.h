// Hole punching for the UDP subsystem: runs PunchSession machines, one per
// session, on threads of their own, and connects them to the world through
// hooks: the mesh service hub for signals, the shared UDP socket for probes,
// the QUIC and TCP dialers, the link table, and a QUIC listener for a
// claimed birthday socket.
//
//   connect      runs a session as initiator on the caller's thread
//   onSignal     a signal from the mesh service (known devices only)
//   onProbe      the demultiplexer's probe route (handlePacket)
//   offeredWithin  whether a peer sent an "offer" recently
//
// Threads: the initiator's session runs on the thread that called connect;
// each responder, each QUIC dial and each TCP dial on a thread of the
// puncher's group; a birthday run adds the one reader of its sockets. All
// are joined by close; the puncher must outlive every connect call under
// way (close makes them return within 100 ms). Locks: the session table's (PunchBook) and each
// session's inbox lock are leaves taken for queue and table access only;
// no lock is held while a hook runs. Hooks may be called from any of these
// threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/fd.h"
#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/base/thread_group.h"
#include "core/wan/birthday.h"
#include "core/wan/candidates.h"
#include "core/wan/punch_book.h"
#include "core/wan/punch_signal.h"

namespace qlm {

inline constexpr Duration kQuicDialLimit = std::chrono::seconds(8);
inline constexpr Duration kTcpDialLimit = std::chrono::seconds(3);
inline constexpr Duration kLinkPoll = std::chrono::milliseconds(100);
// Inputs waiting for one session at most; more (a flood of probes) are
// dropped.
inline constexpr size_t kSessionInbox = 256;

struct PuncherOptions {
  std::string self;  // this device's ID
  bool forceRelayOnly = false;
  bool noBirthday = false;
  // The device's name for log lines ("another device" when unknown).
  std::function<std::string(const std::string& id)> peerName;
  // Sends a signal's JSON to a device through the mesh service hub; fails
  // with "not connected to the service" without one.
  std::function<Status(const std::string& peer, const std::string& data)> sendSignal;
  // This side's candidates and NAT description, by `deadline`.
  std::function<Gathered(Clock::time_point deadline)> gather;
  // Sends one datagram from the main socket. `hops` 0: as the socket is;
  // otherwise that hop limit for this datagram only (priming uses 3).
  std::function<Status(std::span<const uint8_t> data, const Endpoint& to, int hops)> sendDatagram;
  // Dials QUIC through the main socket to `to`, expecting `peer`, by
  // `deadline`; registers the link.
  std::function<Status(const Endpoint& to, const std::string& peer, Clock::time_point deadline)> dialQuic;
  // Dials TCP to "ip:port", expecting `peer`; registers the link.
  std::function<Status(const std::string& addr, const std::string& peer, Duration timeout)> dialTcp;
  // Whether the current link to `peer` is "lan" or "direct".
  std::function<bool(const std::string& peer)> linked;
  // Takes a claimed birthday socket: listen for QUIC on it accepting only
  // `peer` (it closes the socket when done). Closed at once when empty.
  std::function<void(std::shared_ptr<UniqueFd> sock, const std::string& peer)> acceptOn;
  // The NAT64 form of an IPv4 address, when the network has a prefix.
  std::function<std::optional<IpAddr>(const IpAddr&)> synth64;
  // Birthday sockets per run (tests use fewer).
  int birthdaySockets = kBirthdaySockets;
};

class Puncher {
 public:
  explicit Puncher(PuncherOptions opt);
  ~Puncher();
  Puncher(const Puncher&) = delete;
  Puncher& operator=(const Puncher&) = delete;

  // Runs a session with `peer` as initiator. OK means a direct link to the
  // peer exists now. Errors: "no direct path", "no answer", the signal's
  // error, the deadline's kErrTimeout, kErrClosed after close.
  Status connect(Clock::time_point deadline, const std::string& peer);
  void onSignal(const std::string& from, std::string_view data);
  void onProbe(std::span<const uint8_t> d, const Endpoint& from);
  bool offeredWithin(const std::string& peer, Duration span) const;
  // Ends every session and joins every thread. Idempotent.
  void close();
  // Sessions registered now.
  size_t sessions() const { return book_.size(); }

  class Run;  // one session and its inbox

 private:
  Status runSession(const std::shared_ptr<Run>& run, const SigMsg* offer);
  std::string nameOf(const std::string& id) const;

  const PuncherOptions opt_;
  PunchBook<Run> book_;
  BirthdayGate gate_;
  StopSignal stop_;
  ThreadGroup threads_;
};

}  // namespace qlm
