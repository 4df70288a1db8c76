// One hole-punching session with one peer, as a state machine with no I/O
// and no clock of its own: every input carries the time, and every call
// returns what to do now (PunchStep::actions) and when to call tick next.
// The driver that owns it performs the actions, off any lock, and reports
// their outcomes back.
//
// Course of a session:
//   initiator: gather -> send "offer" -> wait up to 8 s for "answer"
//   responder: (made from the offer) gather -> send "answer"
//   both, the common part from there on:
//     prime: the kind-1 probe to every UDP target twice, 15 ms apart, with a
//       hop limit of 3, so this side's NAT opens a mapping towards each
//       target while the probes expire before the peer's NAT;
//     initiator: send "go", wait 150 ms; responder: wait up to 3 s for "go";
//     punch for 9 s: a TCP dial to each TCP candidate, and the probe to every
//       UDP target every 200 ms;
//     then, with a birthday role (birthday.h): the hard side opens its
//       sockets, sends "bday" and a round of probes from them every 2 s (at
//       most 15); the easy side waits up to 6 s for "bday" and sends up to
//       2048 probes, one every 10 ms, to distinct random ports of the hard
//       side's public address; both wait up to 28 s.
// A valid probe is answered at once when it is a request (kind 1), from the
// socket that received it. Any valid probe on the main socket makes the
// dialling side (the initiator; the easy side during the birthday method)
// dial QUIC to where it came from, one dial at a time. A probe on a
// birthday socket claims that socket instead (the first one only).
// The session succeeds as soon as a direct link to the peer exists, however
// it was made (`linked`), and fails with the texts below.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/codec.h"
#include "core/base/net_addr.h"
#include "core/base/result.h"
#include "core/base/sync.h"
#include "core/wan/birthday.h"
#include "core/wan/candidates.h"
#include "core/wan/nat_info.h"
#include "core/wan/probe.h"
#include "core/wan/punch_signal.h"

namespace qlm {

inline const ErrorKind kErrNoDirectPath{"no direct path"};
inline const ErrorKind kErrNoAnswer{"no answer"};

inline constexpr Duration kAnswerWait = std::chrono::seconds(8);
inline constexpr Duration kPrimeGap = std::chrono::milliseconds(15);
inline constexpr Duration kGoPause = std::chrono::milliseconds(150);
inline constexpr Duration kGoWait = std::chrono::seconds(3);
inline constexpr Duration kPunchSpan = std::chrono::seconds(9);
inline constexpr Duration kPingEvery = std::chrono::milliseconds(200);
inline constexpr Duration kBdaySignalWait = std::chrono::seconds(6);
inline constexpr Duration kBirthdaySpan = std::chrono::seconds(28);
inline constexpr Duration kResponderLimit = std::chrono::seconds(60);

// Which socket a datagram arrived on or leaves from: the main socket, or
// one of the session's birthday sockets (numbered by the driver from 1).
using SocketRef = int;
inline constexpr SocketRef kMainSocket = 0;

namespace punch {

// Gather this side's candidates and NAT description; report `gathered`.
struct Gather {};
// Send a signal to the peer; report `signalSent` (outcomes of "go" and
// "bday" are ignored).
struct SendSignal {
  SigMsg msg;
};
// Send one datagram from socket `via`. `hops` 0 leaves the hop limit as it
// is; kBirthdayHops (priming on the main socket) is for this datagram only;
// kNormalHops on a birthday socket raises that socket's limit for good
// (it has been answered from and is about to carry QUIC).
struct SendDatagram {
  Endpoint to;
  Bytes data;
  SocketRef via = kMainSocket;
  int hops = 0;
};
// Dial TCP to a peer's TCP candidate ("ip:port"), expecting the peer,
// unless a direct link exists by then; a link it makes is reported as
// `linked`.
struct DialTcp {
  std::string addr;
};
// Dial QUIC through the main socket to `to`, expecting the peer, unless a
// direct link exists by then; report `dialEnded`.
struct DialQuic {
  Endpoint to;
};
// Open up to 256 birthday sockets (hop limit 3) and read them; report
// `birthdayOpened`. Valid probes on them come back through onProbe.
struct OpenBirthday {};
// Send `data` to `to` from every birthday socket still open.
struct BirthdayRound {
  Endpoint to;
  Bytes data;
};
// Birthday socket `via` got a valid probe from `from`: close every other
// birthday socket and put a QUIC listener on this one that accepts only the
// peer.
struct Claim {
  SocketRef via;
  Endpoint from;
};
// A line for the log.
struct Log {
  std::string line;
};

using Action =
    std::variant<Gather, SendSignal, SendDatagram, DialTcp, DialQuic, OpenBirthday, BirthdayRound, Claim, Log>;

}  // namespace punch

struct PunchStep {
  std::vector<punch::Action> actions;
  // When to call tick next; none once the session has finished.
  std::optional<Clock::time_point> wakeAt;
};

struct PunchConfig {
  bool initiator = false;
  std::string self;      // this device's ID, written into probes
  std::string peer;      // the peer's device ID
  std::string peerName;  // for log lines
  SessionID sid{};
  Bytes key;
  // The caller's deadline: the initiator's, or the responder's 60 s.
  Clock::time_point deadline = Clock::time_point::max();
  // The engine's option that turns the birthday method off.
  bool noBirthday = false;
  // The NAT64 form of an IPv4 address, when this network has a prefix.
  std::function<std::optional<IpAddr>(const IpAddr&)> synth64;
  // Asked once when a birthday role comes up: whether this session may run
  // the method now (the process lets one run at a time). Yes when empty.
  std::function<bool()> mayRunBirthday;
  // The random source of the easy side's ports (secure when empty).
  std::function<uint32_t()> random;
};

class PunchSession {
 public:
  enum class Stage { created, gathering, awaitAnswer, priming, awaitGo, punching, awaitBday, birthday, finished };

  explicit PunchSession(PunchConfig cfg);

  // Begins the session. A responder passes the peer's offer (its
  // candidates and NAT description become the remote side).
  PunchStep start(Clock::time_point now, const SigMsg* offer = nullptr);
  PunchStep gathered(Clock::time_point now, std::vector<Cand> cands, NatInfo nat);
  PunchStep signalSent(Clock::time_point now, std::string_view type, const Status& st);
  // "answer", "go" or "bday" for this session from its peer (the caller
  // checked both). Each waits in a one-slot queue until the session wants
  // it; a second one while the first is pending is dropped.
  PunchStep onSignal(Clock::time_point now, const SigMsg& m);
  // A probe for this session from its peer whose MAC passed, arriving on
  // `via` from `from` (plain IPv4 for an IPv4-mapped source).
  PunchStep onProbe(Clock::time_point now, const Probe& p, const Endpoint& from, SocketRef via);
  PunchStep dialEnded(Clock::time_point now, const Status& st);
  PunchStep birthdayOpened(Clock::time_point now, const Status& st);
  // A direct link ("lan" or "direct") to the peer exists now.
  PunchStep linked(Clock::time_point now);
  PunchStep tick(Clock::time_point now);
  // Ends the session with `why` (the engine is stopping).
  PunchStep cancel(Clock::time_point now, Error why);

  Stage stage() const { return stage_; }
  bool finished() const { return stage_ == Stage::finished; }
  // Success, or why it failed; meaningful once finished.
  const Status& result() const { return result_; }
  BdayRole bdayRole() const { return role_; }
  bool dialing() const { return dialing_; }
  std::optional<SocketRef> claimed() const { return claimed_; }
  const PunchConfig& config() const { return cfg_; }
  const std::vector<Cand>& remote() const { return remote_; }
  const std::optional<NatInfo>& remoteNat() const { return rnat_; }
  const NatInfo& mine() const { return mine_; }

 private:
  void end(Status st);  // finishes; the first outcome stays
  PunchStep finish(Clock::time_point now, Status st);
  PunchStep step(Clock::time_point now);  // runs the timers, collects the actions
  void advance(Clock::time_point now);
  void enterPriming(Clock::time_point now);
  void enterPunching(Clock::time_point now);
  void decideBirthday(Clock::time_point now);
  void enterBirthday(Clock::time_point now);
  void sendToTargets(int hops);
  void emit(punch::Action a) { out_.push_back(std::move(a)); }
  bool dialingSide() const { return role_ == BdayRole::none ? cfg_.initiator : role_ == BdayRole::easy; }
  Bytes probe(uint8_t kind) const { return makeProbe(kind, cfg_.self, cfg_.key, cfg_.sid); }
  SigMsg signal(std::string_view t) const;

  const PunchConfig cfg_;
  const std::string sidStr_;
  Stage stage_ = Stage::created;
  Status result_;
  std::vector<punch::Action> out_;

  std::vector<Cand> remote_;
  std::optional<NatInfo> rnat_;
  NatInfo mine_;
  std::vector<Cand> mineCands_;

  // One-slot queues of the peer's signals.
  std::optional<SigMsg> answer_;
  bool go_ = false;
  bool bday_ = false;

  bool linked_ = false;
  bool dialing_ = false;
  Endpoint dialTo_;
  BdayRole role_ = BdayRole::none;
  bool birthdayOpen_ = false;  // the hard side's sockets are open
  std::optional<SocketRef> claimed_;

  Clock::time_point stageEnd_{};  // the wait of the current stage ends here
  Clock::time_point primeAt_{};   // the second priming batch
  int primeSent_ = 0;
  std::vector<Endpoint> targets_;  // computed once for the pinger
  Clock::time_point nextPing_{};
  Clock::time_point pingEnd_{};
  std::optional<Endpoint> bdayTarget_;
  Clock::time_point nextRound_{};
  int rounds_ = 0;
  std::optional<BirthdayPorts> ports_;
  Clock::time_point nextSpray_{};
  int sprayed_ = 0;
};

}  // namespace qlm
