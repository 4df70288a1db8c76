// The NAT classification: the pure rule over answer lists, its JSON form,
// resolving STUN server texts under a deadline, and probeNAT end to end
// against fake STUN servers on loopback (the classes, duplicates by IP, the
// 45 s hold on an injected clock, forgetNAT).
#include "core/wan/nat_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/json.h"
#include "core/wan/nat_info_json.h"
#include "tests/unit/wan/fake_stun.h"

namespace qlm {
namespace {

using testing::ep;
using testing::FakeStunServer;
using testing::StunReader;

// Checks NAT classification from the inside out: first the rule on literal endpoint lists, then
// the JSON form, then the resolver with an injected lookup, and last NatProbe itself. In the last
// part ProbeRig joins a real UDP socket, a resolver and a shiftable clock, and the fake servers
// report whatever mapped address a test gives them. A probe's answers pass through the same rule
// as the literal lists, and its result stays readable through current() until forgetNAT. eps()
// keeps the order of its list, which matters because ports and srflx come out in answer order.
std::vector<Endpoint> eps(std::initializer_list<const char*> list) {
  std::vector<Endpoint> out;
  for (const char* s : list) out.push_back(ep(s));
  return out;
}

TEST(ClassifyNAT, AnswerListsGiveTheClassPublicAddressPortsAndSrflx) {
  const std::set<std::string> local = {"192.168.1.5", "2001:db8::5"};
  struct Case {
    const char* name;
    std::vector<Endpoint> answers;
    NatClass kind;
    std::string public4;
    std::vector<uint16_t> ports;
    std::vector<std::string> srflx;
  };
  const Case cases[] = {
      {"no answer", {}, NatClass::unknown, "", {}, {}},
      {"two same: easy",
       eps({"203.0.113.7:40000", "203.0.113.7:40000"}),
       NatClass::easy,
       "203.0.113.7",
       {40000, 40000},
       {"203.0.113.7:40000"}},
      {"one IPv4 answer: unknown",
       eps({"203.0.113.7:40000"}),
       NatClass::unknown,
       "203.0.113.7",
       {40000},
       {"203.0.113.7:40000"}},
      {"ports differ: hard",
       eps({"203.0.113.7:40000", "203.0.113.7:40002"}),
       NatClass::hard,
       "203.0.113.7",
       {40000, 40002},
       {"203.0.113.7:40000", "203.0.113.7:40002"}},
      {"addresses differ: hard",
       eps({"203.0.113.7:40000", "203.0.113.8:40000"}),
       NatClass::hard,
       "203.0.113.7",
       {40000, 40000},
       {"203.0.113.7:40000", "203.0.113.8:40000"}},
      {"open with one answer",
       eps({"192.168.1.5:47782"}),
       NatClass::open,
       "192.168.1.5",
       {47782},
       {"192.168.1.5:47782"}},
      {"a local address on another port is not open",
       eps({"192.168.1.5:50000", "192.168.1.5:50000"}),
       NatClass::easy,
       "192.168.1.5",
       {50000, 50000},
       {"192.168.1.5:50000"}},
      {"only IPv6 answers: unknown, v6 srflx",
       eps({"[2001:db8::5]:47782", "[2001:db8::9]:47782"}),
       NatClass::unknown,
       "",
       {},
       {"[2001:db8::5]:47782", "[2001:db8::9]:47782"}},
      {"IPv6 answers do not count as IPv4 ones",
       eps({"[2001:db8::9]:1", "203.0.113.7:40000", "203.0.113.7:40000"}),
       NatClass::easy,
       "203.0.113.7",
       {40000, 40000},
       {"[2001:db8::9]:1", "203.0.113.7:40000"}},
  };
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    NatInfo n = classifyNAT(c.answers, local, 47782, now);
    EXPECT_EQ(n.kind, c.kind) << c.name << ": " << text(n.kind);
    EXPECT_EQ(n.public4, c.public4) << c.name;
    EXPECT_EQ(n.ports, c.ports) << c.name;
    EXPECT_EQ(n.srflx, c.srflx) << c.name;
    // The time is passed in rather than read by the rule, so it can be compared exactly.
    EXPECT_EQ(n.at, now) << c.name;
  }
}

TEST(NatInfoJson, EmptyFieldsAreLeftOutAndPeersDescriptionsRead) {
  NatInfo n;
  n.kind = NatClass::hard;
  n.public4 = "203.0.113.7";
  n.ports = {40000, 40002};
  n.srflx = {"203.0.113.7:40000", "[2001:db8::9]:1"};
  EXPECT_EQ(
      dumpJson(natInfoToJson(n)),
      R"({"kind":"hard","public4":"203.0.113.7","ports":[40000,40002],"srflx":["203.0.113.7:40000","[2001:db8::9]:1"]})");
  // Only kind is written here; public4, ports and srflx are empty and their keys must be absent,
  // not written as empty values.
  NatInfo bare;
  bare.kind = NatClass::unknown;
  EXPECT_EQ(dumpJson(natInfoToJson(bare)), R"({"kind":"unknown"})");

  auto back = natInfoFromJson(parseJson(dumpJson(natInfoToJson(n))).value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, n);

  struct Case {
    const char* json;
    std::string kindOrError;
  };
  // A kind word that is not known reads as unknown, and a missing kind is accepted with an empty
  // text, but a field of the wrong type or a port outside 0 to 65535 rejects the whole
  // description. 65536 and -1 are the nearest values on either side of that range.
  const Case cases[] = {
      {R"({"kind":"easy"})", "easy"},
      {R"({"kind":"sideways","ports":[1]})", "unknown"},
      {R"({})", ""},
      {R"({"kind":1})", "error"},
      {R"({"kind":"hard","ports":[65536]})", "error"},
      {R"({"kind":"hard","ports":[-1]})", "error"},
      {R"({"kind":"hard","ports":"40000"})", "error"},
      {R"({"kind":"hard","srflx":[1]})", "error"},
      {R"([])", "error"},
  };
  for (const Case& c : cases) {
    auto got = natInfoFromJson(parseJson(c.json).value());
    EXPECT_EQ(got ? std::string(text(got->kind)) : "error", c.kindOrError) << c.json;
  }
}

TEST(Resolver, LiteralsByFamilyAndNamesForTheWantedFamilyOnly) {
  std::vector<std::pair<std::string, int>> asked;
  // Lookups run apart from the calling thread so that a deadline can end the wait, which is why
  // the recorded list needs a lock.
  Mutex mu;
  Resolver r([&](const std::string& host, int family) -> Result<std::vector<IpAddr>> {
    {
      MutexLock lock(mu);
      asked.emplace_back(host, family);
    }
    if (host == "nowhere.test") return Error("lookup nowhere.test: no such host");
    if (host == "empty.test") return std::vector<IpAddr>{};
    if (family == AF_INET) return std::vector<IpAddr>{*parseIP("192.0.2.10"), *parseIP("192.0.2.11")};
    // The IPv4-mapped address comes first on purpose: the stun.test case for IPv6 expects
    // 2001:db8::10, so a mapped address must be passed over and not returned as an IPv6 result.
    return std::vector<IpAddr>{*parseIP("::ffff:192.0.2.12"), *parseIP("2001:db8::10")};
  });
  struct Case {
    const char* text;
    bool v6;
    std::string want;  // "" for nothing
  };
  const Case cases[] = {
      {"192.0.2.1:3478", false, "192.0.2.1:3478"},
      {"192.0.2.1:3478", true, ""},
      {"[::ffff:192.0.2.1]:3478", false, "192.0.2.1:3478"},
      {"[::ffff:192.0.2.1]:3478", true, ""},
      {"[2001:db8::1]:3478", true, "[2001:db8::1]:3478"},
      {"[2001:db8::1]:3478", false, ""},
      {"192.0.2.1:stun", false, "192.0.2.1:0"},
      {"192.0.2.1:70000", false, "192.0.2.1:0"},
      {"192.0.2.1", false, ""},
      {"stun.test:3478", false, "192.0.2.10:3478"},
      {"stun.test:3478", true, "[2001:db8::10]:3478"},
      {"nowhere.test:3478", false, ""},
      {"empty.test:3478", true, ""},
  };
  for (const Case& c : cases) {
    auto got = r.resolveUDP(Clock::now() + 1s, c.text, c.v6);
    EXPECT_EQ(got ? got->text() : "", c.want) << c.text << (c.v6 ? " for IPv6" : " for IPv4");
  }
  MutexLock lock(mu);
  // The order follows the case table, with one lookup for each name case and only for the family
  // asked. A retry or a second lookup for the other family would add an entry and fail here.
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::string, int>>{
                {"stun.test", AF_INET}, {"stun.test", AF_INET6}, {"nowhere.test", AF_INET}, {"empty.test", AF_INET6}}))
      << "literals are never looked up";
}

TEST(Resolver, TheDeadlineBoundsTheWaitAndALateLookupFinishesHarmlessly) {
  // Both objects stand outside the block because lookups still running use them by reference; they
  // have to outlive the resolver, whose destruction waits for those lookups.
  StopSignal release;
  std::atomic<int> finished{0};
  {
    Resolver r([&](const std::string&, int) -> Result<std::vector<IpAddr>> {
      // The 10 s cap lets the lookups end, and the resolver's join with them, even if an ASSERT
      // leaves the test before release is fired.
      release.wait(10s);
      ++finished;
      return std::vector<IpAddr>{*parseIP("192.0.2.10")};
    });
    EXPECT_FALSE(r.resolveUDP(Clock::now() + 100ms, "slow.test:3478", false));
    auto got = r.lookup(Clock::now() + 50ms, "slow.test", AF_INET);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(kErrTimeout));
    EXPECT_EQ(finished.load(), 0) << "both lookups still run";
    // Counting starts at 2 because the resolveUDP and lookup calls above have each left one lookup
    // running. After the loop exactly kMaxLookups are under way.
    for (int i = 2; i < Resolver::kMaxLookups; ++i)
      EXPECT_FALSE(r.lookup(Clock::now() + 1ms, "slow.test", AF_INET).ok());
    got = r.lookup(Clock::now() + 10s, "slow.test", AF_INET);
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error().is(kErrTimeout)) << "refused at once while the lookups under way are at the bound";
    // This has to come before the closing brace: leaving the block joins the lookups, and they are
    // waiting for this signal.
    release.fire();
  }  // the resolver joins its lookups; the late answers land in their own state
  // The count equals the bound, not the bound plus one, because the refused call never reached the
  // lookup function.
  EXPECT_EQ(finished.load(), Resolver::kMaxLookups);

  Resolver system;
  // With no function injected the resolver asks the system, so the result depends on the machine;
  // the test is skipped where localhost has no IPv4 address.
  auto local = system.resolveUDP(Clock::now() + 5s, "localhost:3478", false);
  if (!local) GTEST_SKIP() << "localhost does not resolve here";
  EXPECT_EQ(local->text(), "127.0.0.1:3478");
}

// probeNAT over a real socket: fake servers on 127.0.0.x report chosen
// mapped addresses.
struct ProbeRig {
  // reader and resolver are declared before probe, so they are destroyed after it; the probe is
  // given the resolver and its callbacks use reader through this. For the same reason a rig must
  // stay where it is once start() has run.
  StunReader reader;
  Resolver resolver;
  std::atomic<int64_t> clockShift{0};  // added to the real clock, in seconds
  std::unique_ptr<NatProbe> probe;

  void start(std::vector<std::string> servers, std::set<std::string> local = {}) {
    NatProbeOptions o;
    o.servers = std::move(servers);
    // The probe is told the port of the very socket that sends the queries, since the open class
    // depends on comparing that port with the mapped one.
    o.socketPort = reader.port();
    o.query = [this](Clock::time_point dl, const Endpoint& server) {
      return reader.client().stunQuery(dl, server, reader.send());
    };
    o.localIPs = [local] { return local; };
    // Only the probe's own idea of the time is shifted. Deadlines passed to probeNAT come from the
    // real clock, so a shift of 45 s ages a held result without using up a deadline.
    o.now = [this] { return Clock::now() + std::chrono::seconds(clockShift.load()); };
    probe = std::make_unique<NatProbe>(std::move(o), resolver);
  }
};

TEST(NatProbe, ClassesFromFakeServers) {
  const Endpoint pub = ep("203.0.113.7:40000");
  FakeStunServer same1("127.0.0.1", {.mapped = pub});
  FakeStunServer same2("127.0.0.2", {.mapped = pub});
  FakeStunServer other("127.0.0.3", {.mapped = ep("203.0.113.7:40002")});
  // Given no mapped address, this server reports the source address it sees, which is what makes
  // the open case possible.
  FakeStunServer echo("127.0.0.1", {});
  FakeStunServer v6a("127.0.0.2", {.mapped = ep("[2001:db8::7]:5000")});
  FakeStunServer v6b("127.0.0.3", {.mapped = ep("[2001:db8::7]:5002")});

  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::set<std::string> local;
    std::string kind;
    std::vector<uint16_t> ports;
  };
  const Case cases[] = {
      {"two same: easy", {same1.addr(), same2.addr()}, {}, "easy", {40000, 40000}},
      {"ports differ: hard", {same1.addr(), other.addr()}, {}, "hard", {40000, 40002}},
      {"one server: unknown", {same2.addr()}, {}, "unknown", {40000}},
      {"the socket's own address: open", {echo.addr()}, {"127.0.0.1"}, "open", {0}},
      {"only IPv6 answers: unknown", {v6a.addr(), v6b.addr()}, {}, "unknown", {}},
  };
  for (const Case& c : cases) {
    ProbeRig rig;
    rig.start(c.servers, c.local);
    NatInfo n = rig.probe->probeNAT(Clock::now() + 10s);
    EXPECT_EQ(text(n.kind), c.kind) << c.name;
    std::vector<uint16_t> ports = c.ports;
    // The reader's port is known only at run time, so the 0 in the table is replaced here.
    if (c.kind == "open") ports = {rig.reader.port()};
    EXPECT_EQ(n.ports, ports) << c.name;
    EXPECT_EQ(rig.probe->current(), n) << c.name;
  }

  ProbeRig rig;
  rig.start({v6a.addr(), v6b.addr()});
  NatInfo n = rig.probe->probeNAT(Clock::now() + 10s);
  EXPECT_EQ(n.public4, "");
  EXPECT_EQ(n.srflx, (std::vector<std::string>{"[2001:db8::7]:5000", "[2001:db8::7]:5002"}));
}

TEST(NatProbe, OneQueryPerIPAndTheResultHeldFor45Seconds) {
  FakeStunServer a("127.0.0.1", {.mapped = ep("203.0.113.7:40000")});
  FakeStunServer sameIP("127.0.0.1", {.mapped = ep("203.0.113.7:40000")});
  FakeStunServer b("127.0.0.2", {.mapped = ep("203.0.113.7:40000")});
  ProbeRig rig;
  rig.start({a.addr(), sameIP.addr(), b.addr()});
  EXPECT_EQ(rig.probe->current().kind, NatClass::none);

  EXPECT_EQ(rig.probe->probeNAT(Clock::now() + 10s).kind, NatClass::easy);
  // At least one rather than exactly one, because a query may be sent again over UDP when its
  // answer is slow.
  EXPECT_GE(a.requests(), 1);
  EXPECT_EQ(sameIP.requests(), 0) << "an IP already asked is left out whatever the port";
  EXPECT_GE(b.requests(), 1);
  auto asked = [&] { return a.requests() + b.requests() + sameIP.requests(); };
  int before = asked();

  // The hold covers ages below 45 s, so 44 and 45 test its two sides. The shift is added to a
  // running clock, which leaves just under a second for the time that really passes.
  rig.clockShift = 44;
  EXPECT_EQ(rig.probe->probeNAT(Clock::now() + 10s).kind, NatClass::easy);
  EXPECT_EQ(asked(), before) << "held: no new query";

  rig.clockShift = 45;
  rig.probe->probeNAT(Clock::now() + 10s);
  EXPECT_GT(asked(), before) << "45 s old: asked again";
  before = asked();

  rig.probe->forgetNAT();
  EXPECT_EQ(rig.probe->current(), NatInfo{});
  rig.probe->probeNAT(Clock::now() + 10s);
  EXPECT_GT(asked(), before) << "forgotten: asked again";
  EXPECT_EQ(sameIP.requests(), 0);
}

TEST(NatProbe, SilentServersGiveUnknownAndTheCallersDeadlineCutsItShort) {
  FakeStunServer silent("127.0.0.3", {.silent = true});
  ProbeRig rig;
  rig.start({silent.addr()});
  NatInfo n = rig.probe->probeNAT(Clock::now() + 10s);
  EXPECT_EQ(n.kind, NatClass::unknown);
  EXPECT_TRUE(n.srflx.empty());
  // An unanswered query is sent three times before the probe gives up, all within the 10 s allowed
  // here.
  EXPECT_EQ(silent.requests(), 3);

  // Dropping the result makes sure that the next call asks the server again and is not answered
  // from what is held.
  rig.probe->forgetNAT();
  n = rig.probe->probeNAT(Clock::now() + 500ms);  // the caller's shorter deadline
  EXPECT_EQ(n.kind, NatClass::unknown);
  // The counter is never reset: 3 requests came from the first probe, so a full second round would
  // bring it to 6.
  EXPECT_LT(silent.requests(), 6) << "ended before the third send";
}

}  // namespace
}  // namespace qlm
