// A punching session driven on a fake clock. Two machines, the initiator A
// and the responder B, run against a small simulated network: signals pass
// through their JSON form with a chosen delay; a datagram passes when the
// scenario lets that direction through (hop-limited ones always expire);
// a QUIC dial gets through where a probe would. A table of scenarios checks
// each side's outcome, when it came, and what was sent.
#include "core/wan/punch_session.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <queue>
#include <set>

namespace qlm {
namespace {

using namespace punch;
using namespace std::chrono_literals;

// These IDs are both the config's self and peer and the sender written into probes, so a probe
// reaches a session only when its sender is that session's peer.
const std::string kIdA = "AAAAAAAAAAAAAAAA";
const std::string kIdB = "BBBBBBBBBBBBBBBB";

Endpoint ep(const char* s) { return *parseEndpoint(s); }

// The class is given and not worked out from the ports, so the caller must keep the two
// consistent: the simulation uses two equal ports for an easy NAT and two different ones for a
// hard NAT.
NatInfo natOf(NatClass k, const char* public4, std::vector<uint16_t> ports) {
  NatInfo n;
  n.kind = k;
  n.public4 = public4;
  n.ports = std::move(ports);
  return n;
}

// The defaults describe two easy NATs with both directions open, so a row names just what differs
// from that. The delays and times are offsets on the simulated clock.
struct Scenario {
  const char* name;
  bool aToB = true;  // probes and dials from A's main socket reach B's public address
  bool bToA = true;
  Duration answerDelay = 20ms;
  bool dropGo = false;
  // The answer is lost on the way, but B is still told that it was sent, so neither side learns of
  // the loss directly.
  bool noAnswer = false;
  NatClass natA = NatClass::easy;
  NatClass natB = NatClass::easy;
  bool tcpB = false;  // B offers a TCP candidate that A can reach
  bool bdayOpenFails = false;
  std::optional<Duration> linkedElsewhereAt;
  // Applies to A alone; B's deadline is kResponderLimit counted from the arrival of the offer.
  Duration deadline = 60s;
  // Expected.
  std::string resultA;  // "" for success
  std::string resultB;  // "" for success
  Duration doneBy;      // both sides finished by then (since A started)
};

// A session does no I/O: each call returns a step with actions and a wake time. apply() stores the
// wake time and hands the actions to perform(), which queues their results as events; run() moves
// the clock to the next event or wake time and feeds the result back. No perform() calls a session
// directly, so a session is not re-entered while its step is still being handled.
class Sim {
 public:
  explicit Sim(const Scenario& sc) : sc_(sc) {
    // Behind a hard NAT, A's main socket has the first of the two ports that natOfSide() reports,
    // so the candidate and the NAT description agree.
    pubA_ = sc.natA == NatClass::hard ? ep("198.51.100.10:40011") : ep("198.51.100.10:47782");
    pubB_ = ep("203.0.113.20:47782");
  }

  void run() {
    PunchConfig cfg = config(true);
    cfg.sid = {1, 2, 3, 4, 5, 6, 7, 8};
    cfg.key = Bytes(24, 0x42);
    cfg.deadline = t0_ + sc_.deadline;
    a_.s = std::make_unique<PunchSession>(cfg);
    apply(a_, a_.s->start(t0_));
    if (sc_.linkedElsewhereAt) {
      at(t0_ + *sc_.linkedElsewhereAt, [this] {
        apply(a_, a_.s->linked(now_));
        if (b_.s) apply(b_, b_.s->linked(now_));
      });
    }
    // B exists only once the offer has arrived, so until then A alone keeps the loop going.
    while (!a_.s->finished() || (b_.s && !b_.s->finished())) {
      Clock::time_point next = Clock::time_point::max();
      if (!events_.empty()) next = events_.top().when;
      for (Side* s : {&a_, &b_}) {
        if (s->s && s->wake) next = std::min(next, *s->wake);
      }
      // Catches a session that is unfinished but has nothing left to wait for: `next` then stays
      // at the maximum and the test fails here instead of looping. The assertion leaves run()
      // only, so a caller that goes on to read results must check for it.
      ASSERT_LT(next, t0_ + 120s) << "the sessions never finished";
      now_ = next;
      // At equal times an event goes before a tick, so a message that arrives exactly when a timer
      // ends is seen first. The loop then starts over, since the event may have changed a wake
      // time or finished a session.
      if (!events_.empty() && events_.top().when == next) {
        // Copied before pop(), which destroys the queue's own copy; the function may also push new
        // events while it runs.
        auto fn = events_.top().fn;
        events_.pop();
        fn();
        continue;
      }
      for (Side* s : {&a_, &b_}) {
        if (s->s && s->wake == next) apply(*s, s->s->tick(now_));
      }
    }
  }

  struct Side {
    std::unique_ptr<PunchSession> s;
    std::optional<Clock::time_point> wake;
    // The clock's zero value means "not finished yet". This works because t0_ lies 1000 hours
    // after it, so no simulated time can equal it.
    Clock::time_point doneAt{};
    std::vector<std::pair<Duration, Action>> sent;  // every action, with its time
    int dials = 0;
    bool dialInFlight = false;
    std::vector<Endpoint> dialTargets;
    // Port 0 marks a socket that the spray is not meant to hit; just one socket gets a real port.
    std::map<SocketRef, uint16_t> bdaySockets;  // open birthday socket -> public port
    std::optional<SocketRef> claimed;
    std::vector<std::string> logs;
    std::vector<uint16_t> sprayed;      // the easy side's ports, in order
    std::optional<Duration> firstPing;  // first request at the normal hop limit
  };

  Side a_, b_;
  Clock::time_point t0_ = Clock::time_point() + 1000h;
  Endpoint pubA_, pubB_;
  uint16_t hitPort_ = 0;  // the public port of the birthday socket the spray will hit

 private:
  struct Event {
    Clock::time_point when;
    uint64_t seq;
    std::function<void()> fn;
    // Reversed on purpose: priority_queue puts the greatest element on top, and here that must be
    // the earliest event. The sequence number keeps events of the same time in the order they were
    // queued.
    bool operator<(const Event& o) const { return std::tie(when, seq) > std::tie(o.when, o.seq); }
  };

  PunchConfig config(bool initiator) {
    PunchConfig c;
    c.initiator = initiator;
    c.self = initiator ? kIdA : kIdB;
    c.peer = initiator ? kIdB : kIdA;
    c.peerName = initiator ? "Bee" : "Ay";
    // Both sessions draw from the one generator in rng_, so the order of their draws matters, and
    // a run gives the same numbers each time.
    c.random = [this] { return rng_ = rng_ * 1664525u + 1013904223u; };
    return c;
  }

  void at(Clock::time_point when, std::function<void()> fn) { events_.push({when, seq_++, std::move(fn)}); }
  Side& other(Side& s) { return &s == &a_ ? b_ : a_; }
  Endpoint pubOf(Side& s) { return &s == &a_ ? pubA_ : pubB_; }

  // Each side lists two UDP candidates, a host address and its public one. mainPasses() lets
  // traffic through to the public one only, so the host address adds a target that is tried but
  // cannot connect.
  std::vector<Cand> candsOf(Side& s) {
    if (&s == &a_) return {{"10.0.1.11:47782", "host"}, {pubA_.text(), "srflx"}};
    std::vector<Cand> c = {{"10.0.2.11:47782", "host"}, {pubB_.text(), "srflx"}};
    if (sc_.tcpB) c.push_back({"203.0.113.20:47781", "tcpmap"});
    return c;
  }
  NatInfo natOfSide(Side& s) {
    if (&s == &a_) {
      return sc_.natA == NatClass::hard ? natOf(NatClass::hard, "198.51.100.10", {40011, 40377})
                                        : natOf(sc_.natA, "198.51.100.10", {47782, 47782});
    }
    return sc_.natB == NatClass::hard ? natOf(NatClass::hard, "203.0.113.20", {50001, 51234})
                                      : natOf(sc_.natB, "203.0.113.20", {47782, 47782});
  }

  // Whether a datagram from `from`'s main socket to `to` gets through.
  bool mainPasses(Side& from, const Endpoint& to) {
    // The whole endpoint is compared, port included, so B's spray to other ports of A does not
    // pass here; it can arrive only through a matching birthday socket.
    if (&from == &a_) return sc_.aToB && to == pubB_;
    return sc_.bToA && to == pubA_;
  }

  // The data is captured by value because the action it came from is gone when the event runs.
  // Whether the receiver exists is checked on arrival and not on sending, so a probe that reaches
  // B before the offer is lost.
  void deliverProbe(Side& to, const Bytes& data, const Endpoint& src, SocketRef via) {
    at(now_ + 5ms, [this, &to, data, src, via] {
      if (!to.s) return;
      // What the demultiplexer and the birthday readers check first.
      auto p = parseProbe(data);
      ASSERT_TRUE(p);
      if (p->sid != to.s->config().sid || p->from != to.s->config().peer || !checkMAC(to.s->config().key, *p)) return;
      apply(to, to.s->onProbe(now_, *p, src, via));
    });
  }

  // B takes the session ID and key from the offer alone, as decoded from JSON. If either were
  // damaged on the way, the check in deliverProbe() would drop the probes of both sides.
  void startResponder(const SigMsg& offer) {
    PunchConfig cfg = config(false);
    cfg.sid = *parseSID(offer.sid);
    cfg.key = *offerKey(offer);
    cfg.deadline = now_ + kResponderLimit;
    b_.s = std::make_unique<PunchSession>(cfg);
    apply(b_, b_.s->start(now_, &offer));
  }

  // Each call into a session in this simulation passes its step through here. The wake time is
  // replaced even when the new step has none, so an old timer cannot fire after the session
  // dropped it.
  void apply(Side& s, PunchStep st) {
    s.wake = st.wakeAt;
    if (s.s->finished() && s.doneAt == Clock::time_point()) s.doneAt = now_;
    for (Action& act : st.actions) {
      s.sent.emplace_back(now_ - t0_, act);
      // The overload is chosen by the action's type, so a new kind of action does not compile
      // until it has a perform() here.
      std::visit([&](auto& a) { perform(s, a); }, act);
    }
  }

  void perform(Side& s, Gather&) {
    at(now_ + 100ms, [this, &s] { apply(s, s.s->gathered(now_, candsOf(s), natOfSide(s))); });
  }
  void perform(Side& s, SendSignal& a) {
    const std::string type = a.msg.t;
    // Success is reported even for a signal dropped on the next line: sending worked, and the loss
    // happens later. The type is copied first because the action does not live until the event
    // runs.
    at(now_, [this, &s, type] { apply(s, s.s->signalSent(now_, type, okStatus())); });
    if ((type == "go" && sc_.dropGo) || (type == "answer" && sc_.noAnswer)) return;
    // The round trip makes a field that the encoding loses or changes show up as a failed
    // scenario.
    auto decoded = decodeSigMsg(encodeSigMsg(a.msg));
    ASSERT_TRUE(decoded) << decoded.error().message();
    const Duration delay = type == "answer" ? sc_.answerDelay : 20ms;
    at(now_ + delay, [this, &s, m = *decoded] {
      if (m.t == "offer") return startResponder(m);
      Side& o = other(s);
      if (o.s) apply(o, o.s->onSignal(now_, m));
    });
  }
  void perform(Side& s, SendDatagram& a) {
    if (a.hops == kBirthdayHops) return;  // expires before the peer's NAT
    if (a.via == kMainSocket) {
      // Requests only, since a reply does not show that the side has started pinging. Priming
      // probes have already returned above.
      if (!s.firstPing && parseProbe(a.data)->kind == kProbeRequest) s.firstPing = now_ - t0_;
      // Only the easy side sprays, and B is the easy side in the scenarios that reach this step. A
      // probe whose port belongs to one of A's birthday sockets arrives through that socket,
      // whatever bToA says.
      if (&s == &b_ && s.s->bdayRole() == BdayRole::easy && a.to.ip == pubA_.ip) {
        s.sprayed.push_back(a.to.port);
        for (auto& [sock, port] : a_.bdaySockets) {
          if (port == a.to.port) deliverProbe(a_, a.data, pubB_, sock);
        }
      }
      if (mainPasses(s, a.to)) deliverProbe(other(s), a.data, pubOf(s), kMainSocket);
      return;
    }
    // From a birthday socket: it answers a probe that came in through its
    // own mapping, so the answer gets back.
    ASSERT_EQ(a.hops, kNormalHops);
    ASSERT_TRUE(s.bdaySockets.count(a.via));
    deliverProbe(other(s), a.data, Endpoint{pubA_.ip, s.bdaySockets[a.via]}, kMainSocket);
  }
  // On success both sides are told of the link directly. A TCP dial that does not connect reports
  // nothing back, unlike a QUIC dial.
  void perform(Side& s, DialTcp& a) {
    at(now_ + 30ms, [this, &s, addr = a.addr] {
      if (&s == &a_ && sc_.tcpB && addr == "203.0.113.20:47781") {
        apply(a_, a_.s->linked(now_));
        if (b_.s) apply(b_, b_.s->linked(now_));
      }
    });
  }
  void perform(Side& s, DialQuic& a) {
    EXPECT_FALSE(s.dialInFlight) << "two QUIC dials at once";
    s.dialInFlight = true;
    ++s.dials;
    s.dialTargets.push_back(a.to);
    // Decided when the dial starts and reported 40 ms later, so a claim made in between does not
    // rescue a dial already under way.
    bool ok = mainPasses(s, a.to);
    // The birthday path: B's dial to the claimed socket's public port passes even with bToA off,
    // because A has answered through that mapping. The claim is tested first, as the lookup needs
    // it.
    if (&s == &b_ && a_.claimed && a.to == Endpoint{pubA_.ip, a_.bdaySockets[*a_.claimed]}) ok = true;
    at(now_ + 40ms, [this, &s, ok] {
      s.dialInFlight = false;
      if (ok) {
        // The accepting side hears of the link before the dialer learns that its dial succeeded,
        // both at the same simulated time.
        Side& o = other(s);
        if (o.s) apply(o, o.s->linked(now_));
      }
      apply(s, s.s->dialEnded(now_, ok ? okStatus() : Status(Error(kErrTimeout))));
    });
  }
  void perform(Side& s, OpenBirthday&) {
    at(now_ + 50ms, [this, &s] {
      if (sc_.bdayOpenFails) return apply(s, s.s->birthdayOpened(now_, Error(kErrCannotOpenSockets)));
      // The NAT gives each socket a public port; socket 77's is the 100th
      // port the easy side will draw, so the spray hits after 100 probes.
      BirthdayPorts replay(config(false).random);
      // The replay would use up random numbers, so the generator is put back afterwards. B then
      // draws the same ports when it sprays, and its 100th is hitPort_; this needs no other draw
      // between here and the spray.
      uint32_t saved = rng_;
      for (int i = 1; i <= 100; ++i) hitPort_ = *replay.next();
      rng_ = saved;
      for (SocketRef k = 1; k <= kBirthdaySockets; ++k) s.bdaySockets[k] = k == 77 ? hitPort_ : 0;
      apply(s, s.s->birthdayOpened(now_, okStatus()));
    });
  }
  void perform(Side&, BirthdayRound&) {}  // hop limit 3: the probes expire on the way
  void perform(Side& s, Claim& a) {
    EXPECT_FALSE(s.claimed) << "a second claim";
    s.claimed = a.via;
  }
  void perform(Side& s, Log& a) { s.logs.push_back(a.line); }

  const Scenario sc_;
  // Starts from t0_, which must therefore be declared earlier in the class.
  Clock::time_point now_ = t0_;
  std::priority_queue<Event> events_;
  uint64_t seq_ = 0;
  uint32_t rng_ = 7;
};

std::string outcome(const PunchSession& s) { return s.result() ? "" : s.result().error().message(); }

template <class T>
int count(const Sim::Side& s) {
  int n = 0;
  for (auto& [t, a] : s.sent) n += std::holds_alternative<T>(a);
  return n;
}

TEST(PunchSession, Scenarios) {
  // doneBy is an upper bound, not an exact time. In the last row only A has the 5 s deadline, so A
  // ends with a timeout while B carries on and ends later with its own error.
  const Scenario cases[] = {
      {.name = "both sides' probes get through", .resultA = "", .resultB = "", .doneBy = 1s},
      {.name = "only B's probes get through: A answers and dials, but its dials fail",
       .aToB = false,
       .resultA = "no direct path",
       .resultB = "no direct path",
       .doneBy = 10s},
      {.name = "only A's probes get through: B answers but never dials",
       .bToA = false,
       .resultA = "no direct path",
       .resultB = "no direct path",
       .doneBy = 10s},
      {.name = "B's probe arrives before its answer: A dials at once",
       .answerDelay = 5s,
       .resultA = "",
       .resultB = "",
       .doneBy = 4s},
      {.name = "\"go\" lost: B punches 3 s late and still links",
       .dropGo = true,
       .resultA = "",
       .resultB = "",
       .doneBy = 4s},
      {.name = "nothing gets through until the birthday step (A hard, B easy)",
       .aToB = false,
       .bToA = false,
       .natA = NatClass::hard,
       .natB = NatClass::easy,
       .resultA = "",
       .resultB = "",
       .doneBy = 12s},
      {.name = "hard side cannot open sockets",
       .aToB = false,
       .bToA = false,
       .natA = NatClass::hard,
       .bdayOpenFails = true,
       .resultA = "cannot open sockets",
       .resultB = "no direct path",
       .doneBy = 17s},
      {.name = "both hard: no birthday role",
       .aToB = false,
       .bToA = false,
       .natA = NatClass::hard,
       .natB = NatClass::hard,
       .resultA = "no direct path",
       .resultB = "no direct path",
       .doneBy = 10s},
      {.name = "a TCP dial makes the link",
       .aToB = false,
       .bToA = false,
       .tcpB = true,
       .resultA = "",
       .resultB = "",
       .doneBy = 1s},
      {.name = "a direct link from elsewhere ends both",
       .aToB = false,
       .bToA = false,
       .linkedElsewhereAt = 2s,
       .resultA = "",
       .resultB = "",
       .doneBy = 2s},
      {.name = "no answer",
       .aToB = false,
       .bToA = false,
       .noAnswer = true,
       .resultA = "no answer",
       .resultB = "no direct path",
       .doneBy = 13s},
      {.name = "the caller's deadline",
       .aToB = false,
       .bToA = false,
       .deadline = 5s,
       .resultA = "i/o timeout",
       .resultB = "no direct path",
       .doneBy = 10s},
  };
  for (const Scenario& sc : cases) {
    SCOPED_TRACE(sc.name);
    Sim sim(sc);
    sim.run();
    // An ASSERT inside run() ends just that function, so without this check the loop would read
    // results from a simulation that stopped halfway.
    if (HasFatalFailure()) return;
    EXPECT_EQ(outcome(*sim.a_.s), sc.resultA);
    ASSERT_TRUE(sim.b_.s);
    EXPECT_EQ(outcome(*sim.b_.s), sc.resultB);
    EXPECT_LE(sim.b_.doneAt - sim.t0_, sc.doneBy);
    if (sim.b_.s->bdayRole() != BdayRole::easy) EXPECT_EQ(sim.b_.dials, 0) << "the responder only answers";
    EXPECT_LE(sim.a_.doneAt - sim.t0_, sc.doneBy);
  }
}

TEST(PunchSession, ScenarioDetails) {
  {
    Sim sim(Scenario{.name = "both"});
    sim.run();
    // One dial however many probes came, to B's public address.
    EXPECT_EQ(sim.a_.dials, 1);
    EXPECT_EQ(sim.a_.dialTargets.at(0), sim.pubB_);
    // Priming: each UDP target twice at hop limit 3, 15 ms apart, before
    // any probe at the normal limit.
    std::vector<Duration> primed;
    for (auto& [t, a] : sim.b_.sent) {
      // Neither side has a hard NAT here, so the birthday method does not run and a low hop limit
      // can only mean priming. Two candidates, each sent to twice, make the four datagrams
      // expected below.
      if (auto* d = std::get_if<SendDatagram>(&a); d && d->hops == kBirthdayHops) primed.push_back(t);
    }
    ASSERT_EQ(primed.size(), 4u);
    EXPECT_EQ(primed[2] - primed[0], 15ms);
    EXPECT_LT(primed[3], *sim.b_.firstPing);
  }
  {
    Sim sim(Scenario{.name = "only B's probes", .aToB = false});
    sim.run();
    // A's dials cannot pass, so each ends after 40 ms, and a later probe from B starts the next
    // one.
    EXPECT_GT(sim.a_.dials, 1) << "a new dial after each failed one";
    ASSERT_FALSE(sim.a_.logs.empty());
    EXPECT_EQ(sim.a_.logs[0], "punch Bee: QUIC to 203.0.113.20:47782: i/o timeout");
    // The pinger: every 200 ms for 9 s, to both of B's UDP candidates.
    int pings = 0;
    for (auto& [t, a] : sim.a_.sent) {
      if (auto* d = std::get_if<SendDatagram>(&a); d && d->hops == 0 && parseProbe(d->data)->kind == kProbeRequest) {
        ++pings;
      }
    }
    // 9 s at one round per 200 ms makes 45 rounds, each with one request to each of the two
    // candidates, so 90 in all. Replies and priming probes are filtered out above.
    EXPECT_EQ(pings, 2 * 45);
  }
  {
    // Without "go", B starts 3 s after its own priming ended; with it, when
    // it arrives: 40 ms later (the answer's and the go's way).
    Sim slow(Scenario{.name = "go lost", .aToB = false, .bToA = false, .dropGo = true});
    Sim fast(Scenario{.name = "go", .aToB = false, .bToA = false});
    slow.run();
    fast.run();
    // Both directions are closed in both runs, so the runs differ only in the "go". The 40 ms are
    // the answer's 20 ms and the go's 20 ms, which B spends waiting in the fast run.
    EXPECT_EQ(*slow.b_.firstPing - *fast.b_.firstPing, 3s - 40ms);
  }
  {
    Sim sim(Scenario{.name = "birthday", .aToB = false, .bToA = false, .natA = NatClass::hard});
    sim.run();
    EXPECT_EQ(sim.a_.s->bdayRole(), BdayRole::hard);
    EXPECT_EQ(sim.b_.s->bdayRole(), BdayRole::easy);
    EXPECT_EQ(sim.a_.logs.at(0), "punch Bee: trying the birthday method as the hard side");
    EXPECT_EQ(sim.b_.logs.at(0), "punch Ay: trying the birthday method as the easy side");
    EXPECT_EQ(sim.a_.claimed, 77);
    ASSERT_GE(sim.b_.sprayed.size(), 100u);
    EXPECT_EQ(sim.b_.sprayed[99], sim.hitPort_) << "the spray hit with its 100th port";
    // Ten extra ports at most: the hit, the answer and the dial take some tens of milliseconds,
    // during which a few more probes may leave.
    EXPECT_LT(sim.b_.sprayed.size(), 110u) << "and stopped once linked";
    EXPECT_EQ(std::set<uint16_t>(sim.b_.sprayed.begin(), sim.b_.sprayed.end()).size(), sim.b_.sprayed.size());
    // A single dial, aimed at the port the spray hit and not at the public address A listed as a
    // candidate.
    EXPECT_EQ(sim.b_.dialTargets, (std::vector<Endpoint>{Endpoint{sim.pubA_.ip, sim.hitPort_}}));
    EXPECT_EQ(count<OpenBirthday>(sim.a_), 1);
    EXPECT_EQ(count<BirthdayRound>(sim.a_), 1) << "the first round, then B's hit within 2 s";
  }
}

// One machine fed by hand: the probe rules that need exact inputs.
class OneSession : public ::testing::Test {
 protected:
  // A session whose peer's candidates and NAT description are known, past
  // gathering (and, for the initiator, the answer).
  PunchSession make(bool initiator, NatClass mine, NatClass peer, std::vector<uint16_t> peerPorts = {47782, 47790}) {
    PunchConfig c;
    c.initiator = initiator;
    c.self = kIdA;
    c.peer = kIdB;
    c.peerName = "Bee";
    c.sid = kSid;
    c.key = Bytes(24, 1);
    c.deadline = now + 60s;
    // The steps returned below are dropped, so nothing is really gathered or sent; the test
    // supplies the results itself, in the order a real run would.
    PunchSession s(c);
    SigMsg offer;
    // The same message serves both roles. A responder needs it at start(), while an initiator gets
    // it as the answer, once it has gathered.
    offer.t = initiator ? "answer" : "offer";
    offer.c = {{"203.0.113.20:47782", "srflx"}};
    offer.nat = natOf(peer, "203.0.113.20", std::move(peerPorts));
    s.start(now, initiator ? nullptr : &offer);
    s.gathered(now, {}, natOf(mine, "198.51.100.10", {40000, 40000}));
    if (initiator) s.onSignal(now, offer);
    return s;
  }
  // Ticks at every time the session asks for, up to `until` or its end
  // (`now` is left there).
  std::vector<Action> runTo(PunchSession& s, Clock::time_point until) {
    std::vector<Action> all;
    PunchStep st = s.tick(now);
    for (;;) {
      for (Action& a : st.actions) all.push_back(std::move(a));
      // Stops when the session ends, asks for no further wake-up, or wants one after `until`.
      if (s.finished() || !st.wakeAt || *st.wakeAt > until) break;
      now = *st.wakeAt;
      st = s.tick(now);
    }
    // A finished session leaves `now` at the moment it ended, which the tests use to measure how
    // long it ran.
    if (!s.finished()) now = std::max(now, until);
    return all;
  }
  Probe probe(uint8_t kind) { return *parseProbe(makeProbe(kind, kIdB, Bytes(24, 1), kSid)); }

  static constexpr SessionID kSid = {9, 9, 9, 9, 9, 9, 9, 9};
  const Clock::time_point t0 = Clock::time_point() + 1000h;
  Clock::time_point now = t0;
  const Endpoint from = ep("203.0.113.20:47782");
};

TEST_F(OneSession, TwoProbesStartOneDial) {
  PunchSession s = make(true, NatClass::easy, NatClass::easy);
  EXPECT_TRUE(s.onProbe(now, probe(3), from, kMainSocket).actions.empty()) << "neither request nor reply";
  auto first = s.onProbe(now, probe(kProbeRequest), from, kMainSocket);
  auto second = s.onProbe(now, probe(kProbeReply), from, kMainSocket);
  ASSERT_EQ(first.actions.size(), 2u);
  const auto& answer = std::get<SendDatagram>(first.actions[0]);
  EXPECT_EQ(answer.to, from);
  EXPECT_EQ(answer.via, kMainSocket);
  EXPECT_EQ(answer.hops, 0);
  EXPECT_EQ(parseProbe(answer.data)->kind, kProbeReply);
  EXPECT_EQ(std::get<DialQuic>(first.actions[1]).to, from);
  EXPECT_TRUE(second.actions.empty()) << "a reply is not answered, and a dial is under way";
  // Ending the dial clears the way: the same kind of reply that was ignored while the dial ran now
  // starts a new one.
  s.dialEnded(now, Error(kErrTimeout));
  auto third = s.onProbe(now, probe(kProbeReply), from, kMainSocket);
  ASSERT_EQ(third.actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DialQuic>(third.actions[0]));
}

TEST_F(OneSession, BirthdaySocketAnswersAndIsClaimedOnce) {
  PunchSession s = make(false, NatClass::hard, NatClass::easy);
  // A probe on a birthday socket before the method runs is not this
  // session's.
  EXPECT_TRUE(s.onProbe(now, probe(kProbeRequest), from, 5).actions.empty());
  // Long enough for the pinging to end and the birthday step to begin. The session then waits for
  // birthdayOpened(), so OpenBirthday is the last action.
  auto acts = runTo(s, t0 + 13s);
  EXPECT_EQ(s.bdayRole(), BdayRole::hard);
  ASSERT_FALSE(acts.empty());
  EXPECT_TRUE(std::holds_alternative<OpenBirthday>(acts.back()));
  auto st = s.birthdayOpened(now, okStatus());
  ASSERT_EQ(st.actions.size(), 2u);
  EXPECT_EQ(std::get<BirthdayRound>(st.actions[0]).to, ep("203.0.113.20:47782")) << "the easy side's first port";
  EXPECT_EQ(std::get<SendSignal>(st.actions[1]).msg.t, "bday");
  const auto opened = now;

  const Endpoint hit = ep("203.0.113.20:47782");
  st = s.onProbe(now, probe(kProbeRequest), hit, 5);
  ASSERT_EQ(st.actions.size(), 2u);
  const auto& answer = std::get<SendDatagram>(st.actions[0]);
  EXPECT_EQ(answer.via, 5);
  EXPECT_EQ(answer.hops, kNormalHops);
  EXPECT_EQ(answer.to, hit);
  EXPECT_EQ(std::get<Claim>(st.actions[1]).via, 5);
  EXPECT_EQ(s.claimed(), 5);
  EXPECT_FALSE(s.dialing()) << "the hard side only accepts";
  // The claim on socket 5 stands: a request on another socket is neither answered nor claimed.
  EXPECT_TRUE(s.onProbe(now, probe(kProbeRequest), hit, 6).actions.empty()) << "a later socket changes nothing";

  // Rounds every 2 s, at most 15, until the 28 s run out.
  int rounds = 1;
  // The count starts at 1 for the round sent on opening. Rounds fall at 0, 2, ... 26 s, which
  // makes 14; at 28 s the session ends instead of sending another. The claim made above does not
  // stop them, since no link followed.
  for (auto& a : runTo(s, t0 + 120s)) rounds += std::holds_alternative<BirthdayRound>(a);
  EXPECT_EQ(rounds, 14) << "2 s apart within 28 s";
  EXPECT_EQ(now, opened + 28s);
  EXPECT_EQ(s.result().error().message(), "no direct path");
  EXPECT_TRUE(s.onProbe(now, probe(kProbeRequest), from, kMainSocket).actions.empty()) << "finished";
}

TEST_F(OneSession, EasySideWaitsForBdayThenSprays) {
  PunchSession s = make(true, NatClass::open, NatClass::hard);
  runTo(s, t0 + 10s);
  EXPECT_EQ(s.bdayRole(), BdayRole::easy);
  EXPECT_EQ(s.stage(), PunchSession::Stage::awaitBday);
  // The first probes may already be in the step that "bday" returns, so its actions are kept and
  // the later ones added to them.
  std::vector<Action> acts = s.onSignal(now, SigMsg{.t = "bday"}).actions;
  for (auto& a : runTo(s, t0 + 120s)) acts.push_back(std::move(a));
  std::set<uint16_t> ports;
  size_t sprayed = 0;
  for (auto& a : acts) {
    if (auto* d = std::get_if<SendDatagram>(&a)) {
      ++sprayed;
      EXPECT_EQ(d->to.ip, *parseIP("203.0.113.20"));
      ports.insert(d->to.port);
    }
  }
  EXPECT_EQ(sprayed, size_t(kEasyProbes));
  // As many different ports as probes, so no port is tried twice.
  EXPECT_EQ(ports.size(), size_t(kEasyProbes));
  EXPECT_EQ(s.result().error().message(), "no direct path");

  // The easy side dials, here the responder; a probe from the hard side
  // starts it.
  PunchSession e = make(false, NatClass::easy, NatClass::hard);
  runTo(e, now + 13s);
  ASSERT_EQ(e.stage(), PunchSession::Stage::awaitBday);
  e.onSignal(now, SigMsg{.t = "bday"});
  // Port 31337 is not among the peer's listed ports; the dial goes to where the probe came from.
  // As the probe is a reply, the dial is the only action.
  auto st = e.onProbe(now, probe(kProbeReply), ep("203.0.113.20:31337"), kMainSocket);
  ASSERT_EQ(st.actions.size(), 1u);
  EXPECT_EQ(std::get<DialQuic>(st.actions[0]).to, ep("203.0.113.20:31337"));

  // Without "bday" within 6 s the easy side gives up.
  PunchSession w = make(true, NatClass::easy, NatClass::hard);
  const auto start = now;
  runTo(w, now + 60s);
  EXPECT_EQ(w.result().error().message(), "no direct path");
  EXPECT_EQ(w.bdayRole(), BdayRole::easy);
  // 9 s of pinging and 6 s of waiting for "bday" make 15 s; the remaining 500 ms leave room for
  // the steps around them.
  EXPECT_LT(now - start, 9s + 6s + 500ms);
}

TEST_F(OneSession, TheBirthdayMethodTurnedOffOrWithoutATarget) {
  struct Case {
    const char* name;
    bool noBirthday;
    bool gateShut;
    NatClass mine, peer;
    std::vector<uint16_t> peerPorts;
  };
  const Case cases[] = {
      {"the option", true, false, NatClass::easy, NatClass::hard, {1, 2}},
      {"another run holds the gate", false, true, NatClass::easy, NatClass::hard, {1, 2}},
      {"the easy peer named no port", false, false, NatClass::hard, NatClass::easy, {}},
  };
  // The first two rows put this side in the easy role with the method barred; the third makes it
  // the hard side with no port to aim its rounds at.
  for (const Case& c : cases) {
    PunchConfig cfg;
    cfg.initiator = true;
    cfg.sid = kSid;
    cfg.key = Bytes(24, 1);
    cfg.deadline = now + 60s;
    cfg.noBirthday = c.noBirthday;
    if (c.gateShut) cfg.mayRunBirthday = [] { return false; };
    PunchSession s(cfg);
    s.start(now);
    s.gathered(now, {}, natOf(c.mine, "198.51.100.10", {1, 1}));
    s.onSignal(now, SigMsg{.t = "answer", .nat = natOf(c.peer, "203.0.113.20", c.peerPorts)});
    const auto start = now;
    for (auto& a : runTo(s, now + 60s)) EXPECT_FALSE(std::holds_alternative<OpenBirthday>(a)) << c.name;
    EXPECT_EQ(s.result().error().message(), "no direct path") << c.name;
    // OpenBirthday belongs to the hard side, so for the two easy rows this bound is the real
    // check: waiting for "bday" would add 6 s to the 9 s of pinging and pass 10 s.
    EXPECT_LT(now - start, 10s) << c.name;
  }
}

}  // namespace
}  // namespace qlm
