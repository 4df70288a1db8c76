/*
 * Runs hole-punching sessions by carrying out, in order, the actions a PunchSession machine
 * returns and feeding it what comes back. connect runs that loop on its caller's thread, while an
 * accepted offer in onSignal runs it on a spawned one; both go through runSession. Later signals,
 * probes and QUIC dial results reach a session only through the inbox of its Run, so the machine
 * itself needs no lock. A Run is found through book_ by session ID and peer. close fires stop_
 * before it wakes the sessions, and joins the threads last.
 */
#include "core/wan/puncher.h"

#include <algorithm>
#include <deque>
#include <variant>
#include <vector>

#include "core/base/log.h"
#include "core/wan/birthday_sockets.h"
#include "core/wan/punch_session.h"
#include "core/wan/punch_signal.h"

namespace qlm {

namespace {

struct SignalIn {
  SigMsg m;
};
struct ProbeIn {
  Probe p;
  Endpoint from;
  SocketRef via;
};
struct DialDone {
  Status st;
};
struct StopIn {
  Error why;
};
using Input = std::variant<SignalIn, ProbeIn, DialDone, StopIn>;

// Given to the session that a newer offer from the same peer displaces, so its log and result
// differ from an ordinary close.
const ErrorKind kErrReplaced{"replaced by a newer session"};

}  // namespace

// Held by shared_ptr in the table, the session loop and the QUIC dial threads. A dial that ends
// after its session therefore still pushes into a live inbox, which nobody reads any more.
class Puncher::Run {
 public:
  Run(PunchConfig cfg, std::shared_ptr<bool> gateHeld)
      : machine(cfg), sid(cfg.sid), sidStr(sidText(cfg.sid)), peer(cfg.peer), key(cfg.key), gateHeld(gateHeld) {}

  // Queues an input unless the inbox is full; a stop always gets through.
  void push(Input in) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (std::holds_alternative<StopIn>(in)) {
      // Kept apart from the queue so that a full inbox cannot drop it. wait does not clear it:
      // once set, later waits return at once and deliver it again. A second stop replaces the
      // first one's reason.
      stop_ = std::get<StopIn>(in).why;
    } else if (inbox_.size() < kSessionInbox) {
      inbox_.push_back(std::move(in));
    }
    cv_.notifyAll();
  }

  // The waiting inputs (a stop last), waiting for one until `until`.
  std::vector<Input> wait(Clock::time_point until) EXCLUDES(mu_) {
    // The condition is tested again after each wake-up, since a condition variable may wake
    // without cause. When `until` has passed, the result may be empty, and the caller just goes on
    // to its tick.
    MutexLock lock(mu_);
    while (inbox_.empty() && !stop_ && Clock::now() < until) cv_.waitUntil(lock, until);
    std::vector<Input> out(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.end()));
    inbox_.clear();
    if (stop_) out.push_back(StopIn{*stop_});
    return out;
  }

  // Used only by the session's own thread.
  PunchSession machine;
  std::unique_ptr<BirthdaySockets> bday;
  // Read from any thread: fixed at construction.
  const SessionID sid;
  const std::string sidStr;
  const std::string peer;
  const Bytes key;
  const std::shared_ptr<bool> gateHeld;  // set on the session's thread

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<Input> inbox_ GUARDED_BY(mu_);
  std::optional<Error> stop_ GUARDED_BY(mu_);
};

Puncher::Puncher(PuncherOptions opt) : opt_(std::move(opt)) {}

Puncher::~Puncher() { close(); }

void Puncher::close() {
  // Fired before the table is read: a session added after that read gets no StopIn, but finds
  // stop_ fired at the top of its loop, at most one kLinkPoll later.
  stop_.fire();
  for (auto& run : book_.all()) run->push(StopIn{Error(kErrClosed)});
  threads_.closeAndJoin();
}

std::string Puncher::nameOf(const std::string& id) const {
  std::string n = opt_.peerName ? opt_.peerName(id) : "";
  return n.empty() ? "another device" : n;
}

bool Puncher::offeredWithin(const std::string& peer, Duration span) const {
  return book_.offeredWithin(peer, span, Clock::now());
}

Status Puncher::connect(Clock::time_point deadline, const std::string& peer) {
  if (opt_.forceRelayOnly) return Error(kErrNoDirectPath);
  if (stop_.fired()) return Error(kErrClosed);
  // Shared by the mayRunBirthday hook, which stores whether the gate was entered, and by the Run,
  // so that runSession knows at its end whether it has a gate to leave.
  auto held = std::make_shared<bool>(false);
  PunchConfig cfg;
  cfg.initiator = true;
  cfg.self = opt_.self;
  cfg.peer = peer;
  cfg.peerName = nameOf(peer);
  cfg.key = randProbeKey();
  cfg.deadline = deadline;
  cfg.noBirthday = opt_.noBirthday;
  cfg.synth64 = opt_.synth64;
  cfg.mayRunBirthday = [this, held] { return *held = gate_.tryEnter(); };
  std::shared_ptr<Run> run;
  // A fresh session ID is drawn until the table takes it. The Run is built anew each time because
  // its ID is fixed at construction.
  do {
    cfg.sid = randSID();
    run = std::make_shared<Run>(cfg, held);
  } while (!book_.add(run->sidStr, peer, run));
  return runSession(run, nullptr);
}

// An offer may start a session; an answer, go or bday signal goes to the session that matches both
// its ID and its sender. Anything that doesn't parse, or fits no session, is dropped without a
// reply.
void Puncher::onSignal(const std::string& from, std::string_view data) {
  auto decoded = decodeSigMsg(data);
  if (!decoded) {
    debugf("signal from %s dropped: %s (%zu bytes)", nameOf(from).c_str(), decoded.error().message().c_str(),
           data.size());
    return;
  }
  const SigMsg& m = *decoded;
  debugf("signal %s <- %s sid %s (session here: %s)", m.t.c_str(), nameOf(from).c_str(), m.sid.c_str(),
         book_.has(m.sid) ? "true" : "false");
  auto sid = parseSID(m.sid);
  if (!sid) return;
  if (m.t == kSigOffer) {
    auto key = offerKey(m);
    if (!key || opt_.forceRelayOnly || stop_.fired()) return;
    auto held = std::make_shared<bool>(false);
    PunchConfig cfg;
    cfg.initiator = false;
    cfg.self = opt_.self;
    cfg.peer = from;
    cfg.peerName = nameOf(from);
    cfg.sid = *sid;
    cfg.key = std::move(*key);
    cfg.deadline = Clock::now() + kResponderLimit;
    cfg.noBirthday = opt_.noBirthday;
    cfg.synth64 = opt_.synth64;
    cfg.mayRunBirthday = [this, held] { return *held = gate_.tryEnter(); };
    auto r = book_.offer(from, m.sid, Clock::now(), [&] { return std::make_shared<Run>(cfg, held); });
    // Done before the verdict is looked at, so a displaced session is told to stop whatever
    // becomes of the new offer.
    if (r.replaced) r.replaced->push(StopIn{Error(kErrReplaced)});
    if (r.verdict != OfferVerdict::start) return;
    // The thread keeps its own copy of the message: `m` refers into `decoded`, which is gone once
    // onSignal returns, while the machine is given a pointer to it.
    if (!threads_.spawn([this, run = r.session, m] { (void)runSession(run, &m); })) {
      // No thread means no runSession to take the entry out again, so it is removed here.
      book_.remove(m.sid, r.session.get());
    }
    return;
  }
  if (m.t == kSigAnswer || m.t == kSigGo || m.t == kSigBday) {
    if (auto run = book_.find(m.sid, from)) run->push(SignalIn{m});
  }
}

void Puncher::onProbe(std::span<const uint8_t> d, const Endpoint& from) {
  auto p = parseProbe(d);
  if (!p) return;
  auto run = book_.find(sidText(p->sid), p->from);
  // The MAC is checked with the session's own key before queueing, so forged probes that name a
  // live session take no room in its inbox.
  if (!run || !checkMAC(run->key, *p)) return;
  run->push(ProbeIn{std::move(*p), from, kMainSocket});
}

// The loop of one session: perform all steps, check for the end, poll the stop and the link, wait
// for inputs, then tick. `offer` is null for the initiator; for a responder it must outlive the
// call.
Status Puncher::runSession(const std::shared_ptr<Run>& run, const SigMsg* offer) {
  PunchSession& m = run->machine;
  const std::string& peer = run->peer;
  const std::string name = m.config().peerName;
  const Clock::time_point deadline = m.config().deadline;
  // Actions that call back into the machine queue the step they get instead of performing it at
  // once. The rest of the current step thus goes first: with actions Gather and Log, the line is
  // logged before the gathered step is carried out.
  std::deque<PunchStep> steps;
  Clock::time_point wake = deadline;

  auto perform = [&](punch::Action& act) {
    using namespace punch;
    const Clock::time_point now = Clock::now();
    if (auto* a = std::get_if<Gather>(&act)) {
      (void)a;
      Gathered g = opt_.gather ? opt_.gather(deadline) : Gathered{};
      steps.push_back(m.gathered(Clock::now(), std::move(g.cands), std::move(g.nat)));
    } else if (auto* a = std::get_if<SendSignal>(&act)) {
      const std::string data = encodeSigMsg(a->msg);
      Status st = opt_.sendSignal ? opt_.sendSignal(peer, data) : Status(Error("not connected to the service"));
      debugf("signal %s -> %s sid %s (%zu cands, %zu bytes): err=%s", a->msg.t.c_str(), name.c_str(),
             a->msg.sid.c_str(), a->msg.c.size(), data.size(), st ? "<nil>" : st.error().message().c_str());
      steps.push_back(m.signalSent(Clock::now(), a->msg.t, st));
    } else if (auto* a = std::get_if<SendDatagram>(&act)) {
      if (a->via == kMainSocket) {
        if (opt_.sendDatagram) (void)opt_.sendDatagram(a->data, a->to, a->hops);
      } else if (run->bday) {
        (void)run->bday->sendFrom(a->via, a->data, a->to);
      }
    } else if (auto* a = std::get_if<DialTcp>(&act)) {
      if (!opt_.dialTcp) return;
      (void)threads_.spawn([this, addr = a->addr, peer] {
        if (!(opt_.linked && opt_.linked(peer))) (void)opt_.dialTcp(addr, peer, kTcpDialLimit);
      });
    } else if (auto* a = std::get_if<DialQuic>(&act)) {
      // With 3 s left of the session the dial gets 3 s; with 20 s left it gets kQuicDialLimit, 8
      // s.
      const Clock::time_point until = std::min(deadline, now + kQuicDialLimit);
      const bool started = threads_.spawn([this, run, to = a->to, until] {
        Status st;
        if (!(opt_.linked && opt_.linked(run->peer))) {
          st = opt_.dialQuic ? opt_.dialQuic(to, run->peer, until) : Status(Error(kErrNoDirectPath));
        }
        run->push(DialDone{std::move(st)});
      });
      // No thread will push a DialDone, so the machine is told here; it would otherwise wait for a
      // dial that never began.
      if (!started) steps.push_back(m.dialEnded(now, Error("cannot start a thread")));
    } else if (std::holds_alternative<OpenBirthday>(act)) {
      BirthdaySockets::Options o;
      o.sid = run->sid;
      o.peer = peer;
      o.key = run->key;
      o.count = opt_.birthdaySockets;
      Run* r = run.get();  // the sockets close before the run ends
      // A raw pointer, since a shared one would form a cycle: the run owns the sockets, and they
      // own this callback.
      o.onProbe = [r](SocketRef via, const Endpoint& from, const Probe& p) { r->push(ProbeIn{p, from, via}); };
      auto opened = BirthdaySockets::open(std::move(o));
      if (opened) {
        run->bday = std::move(*opened);
        steps.push_back(m.birthdayOpened(Clock::now(), okStatus()));
      } else {
        steps.push_back(m.birthdayOpened(Clock::now(), opened.error()));
      }
    } else if (auto* a = std::get_if<BirthdayRound>(&act)) {
      if (run->bday) run->bday->sendAll(a->data, a->to);
    } else if (auto* a = std::get_if<Claim>(&act)) {
      if (!run->bday) return;
      // Read before the claim takes the socket out of the set; it is needed for the log line.
      const uint16_t port = run->bday->port(a->via);
      auto sock = run->bday->claim(a->via);
      if (!sock) return;
      logf("punch %s: birthday socket 0.0.0.0:%u got through from %s", name.c_str(), port, a->from.text().c_str());
      if (opt_.acceptOn) opt_.acceptOn(std::move(sock), peer);
    } else if (auto* a = std::get_if<Log>(&act)) {
      logf("%s", a->line.c_str());
    }
  };

  steps.push_back(m.start(Clock::now(), offer));
  Clock::time_point nextPoll = Clock::now();
  for (;;) {
    // Drained before finished() is tested, so the signals and log lines of a last step still go
    // out.
    while (!steps.empty()) {
      PunchStep st = std::move(steps.front());
      steps.pop_front();
      if (st.wakeAt) wake = *st.wakeAt;
      for (punch::Action& a : st.actions) perform(a);
    }
    if (m.finished()) break;
    Clock::time_point now = Clock::now();
    if (stop_.fired()) {
      steps.push_back(m.cancel(now, Error(kErrClosed)));
      // Goes back to carry out what cancel returned before the loop can end.
      continue;
    }
    if (now >= nextPoll) {
      nextPoll = now + kLinkPoll;
      if (opt_.linked && opt_.linked(peer)) {
        steps.push_back(m.linked(now));
        continue;
      }
    }
    // Wakes for the machine's timer or the next link poll, whichever is first: with the timer 40
    // ms off and the poll 70 ms off, after 40 ms at most.
    std::vector<Input> inputs = run->wait(std::min(wake, nextPoll));
    now = Clock::now();
    for (Input& in : inputs) {
      if (auto* s = std::get_if<SignalIn>(&in)) {
        steps.push_back(m.onSignal(now, s->m));
      } else if (auto* p = std::get_if<ProbeIn>(&in)) {
        steps.push_back(m.onProbe(now, p->p, p->from, p->via));
      } else if (auto* d = std::get_if<DialDone>(&in)) {
        steps.push_back(m.dialEnded(now, d->st));
      } else if (auto* s = std::get_if<StopIn>(&in)) {
        steps.push_back(m.cancel(now, s->why));
      }
    }
    // Runs after each wait, with or without inputs, so time limits are acted on even when nothing
    // arrives.
    steps.push_back(m.tick(now));
  }

  // Finishing: out of the table, unclaimed birthday sockets closed, the
  // birthday gate left.
  book_.remove(run->sidStr, run.get());
  if (run->bday) {
    run->bday->close();
    run->bday.reset();
  }
  // Every way out of the loop passes here, and only a session that entered the gate leaves it.
  if (*run->gateHeld) gate_.leave();
  return m.result();
}

}  // namespace qlm
