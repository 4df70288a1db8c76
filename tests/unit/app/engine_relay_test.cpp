// Three engines on loopback: Rhea holds LAN links to Anna and Tom, who have
// no way to each other. Their connection managers link them through Rhea:
// one relayed link with the same ID on both ends, over which a folder
// syncs; the devices show "Connected through Rhea"; the relayed link ends
// on both sides when Rhea stops, and gives way to a direct link once one
// comes up.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/link/msg.h"
#include "core/link/path.h"
#include "core/link/relay.h"
#include "tests/support/sync_computer.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;

struct Computer : testing::SyncComputer {
  using SyncComputer::SyncComputer;
  // The current link to `peer` when it is relayed, else null.
  std::shared_ptr<Link> relayedTo(const Computer& peer) {
    auto l = eng->link(peer.id->id());
    return l && l->path().kind == Path::Kind::relay ? l : nullptr;
  }
};

// Starts the three and links Anna and Tom to Rhea over the LAN. Once
// Rhea announces that she reaches both, all three are listed online
// everywhere (which makes them due at once); then waits for the relayed
// link between Anna and Tom, agreed on both ends and the only pair Rhea
// relays.
void relayThroughRhea(Computer& a, Computer& r, Computer& t) {
  for (Computer* c : {&a, &r, &t}) ASSERT_TRUE(c->eng->start().ok());
  const std::vector<Device> offline = {a.device(), r.device(), t.device()};
  for (Computer* c : {&a, &r, &t}) c->eng->setDevices(offline);
  ASSERT_TRUE(a.eng->dialTCP(r.addr(), r.id->id(), 5s).ok());
  ASSERT_TRUE(t.eng->dialTCP(r.addr(), r.id->id(), 5s).ok());
  auto reaches = [&](Computer& c, const Computer& other) {
    return c.eng->peerBook().withRecord(r.id->id(), [&](const PeerRecord* p) {
      if (!p || !p->state || !p->state->Relay) return false;
      const auto& reach = p->state->Reach;
      return std::find(reach.begin(), reach.end(), other.id->id()) != reach.end();
    });
  };
  ASSERT_TRUE(a.waitFor([&] { return reaches(a, t) && reaches(t, a); }));
  const std::vector<Device> online = {a.online(), r.online(), t.online()};
  for (Computer* c : {&a, &r, &t}) c->eng->setDevices(online);
  // When both dialled at once, the pair they do not keep ends within the
  // link table's grace.
  ASSERT_TRUE(a.waitFor([&] {
    auto la = a.relayedTo(t);
    auto lt = t.relayedTo(a);
    return la && lt && la->id() == lt->id() && r.eng->relayedPairs() == 1;
  })) << r.eng->relayedPairs();
}

TEST(EngineRelay, ComputersWithoutAPathToEachOtherLinkAndSyncThroughAThird) {
  // Anna and Tom make no direct link of any kind; their links to Rhea are
  // the test's own dials.
  auto relayOnly = [](EngineOptions& o) { o.ForceRelayOnly = true; };
  Computer a(21, "Anna", relayOnly), r(22, "Rhea"), t(23, "Tom", relayOnly);
  relayThroughRhea(a, r, t);

  auto la = a.eng->link(t.id->id());
  auto lt = t.eng->link(a.id->id());
  ASSERT_TRUE(la && lt);
  EXPECT_EQ(la->path(), relayedPath(r.id->id()));
  EXPECT_EQ(lt->path(), relayedPath(r.id->id()));
  EXPECT_NE(la->id(), a.eng->link(r.id->id())->id());
  EXPECT_NE(la->id(), t.eng->link(r.id->id())->id());

  // The device status and the snapshot show the relay by name.
  PeerStatus st = a.statusOf(t.id->id());
  EXPECT_EQ(st.Reach, DeviceState::relay);
  EXPECT_EQ(st.Text, "Connected through Rhea");
  EXPECT_EQ(st.Via, "Rhea");
  EXPECT_EQ(t.statusOf(a.id->id()).Text, "Connected through Rhea");
  Snapshot snap;
  snap.Devices = a.eng->peerStatuses();
  const std::string json = snap.toJson();
  EXPECT_NE(json.find("\"text\":\"Connected through Rhea\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"via\":\"Rhea\""), std::string::npos) << json;

  // A folder syncs both ways over the relayed link.
  a.put("from-anna.txt", "through Rhea");
  ASSERT_TRUE(a.eng->addFolder(Folder{"f1", "Shared", a.folder, ""}).ok());
  ASSERT_TRUE(t.eng->addFolder(Folder{"f1", "Shared", t.folder, ""}).ok());
  EXPECT_TRUE(t.waitFor([&] { return t.read("from-anna.txt") == "through Rhea"; }));
  t.put("from-tom.txt", "back again");
  EXPECT_TRUE(a.waitFor([&] { return a.read("from-tom.txt") == "back again"; }));
  EXPECT_EQ(a.eng->link(t.id->id()), la);  // the same relayed link all along

  // Rhea stops: the relayed link ends on both sides, and nothing else
  // links them.
  r.eng->stop();
  EXPECT_EQ(r.eng->relayedPairs(), 0u);
  EXPECT_TRUE(la->done().wait(20s));
  EXPECT_TRUE(lt->done().wait(20s));
  EXPECT_TRUE(a.waitFor([&] { return a.eng->link(t.id->id()) == nullptr; }));
  EXPECT_TRUE(t.waitFor([&] { return t.eng->link(a.id->id()) == nullptr; }));
  a.eng->stop();
  t.eng->stop();
}

TEST(EngineRelay, DirectLinkReplacesTheRelayedOneOnBothEnds) {
  Computer a(31, "Anna"), r(32, "Rhea"), t(33, "Tom");
  relayThroughRhea(a, r, t);
  auto la = a.relayedTo(t);
  auto lt = t.relayedTo(a);
  ASSERT_TRUE(la && lt);

  // A direct path comes up (here: Anna dials Tom's LAN listener).
  ASSERT_TRUE(a.eng->dialTCP(t.addr(), t.id->id(), 5s).ok());
  EXPECT_TRUE(la->done().wait(20s));
  EXPECT_TRUE(lt->done().wait(20s));
  auto da = a.eng->link(t.id->id());
  auto dt = t.eng->link(a.id->id());
  ASSERT_TRUE(da && dt);
  EXPECT_EQ(da->path().kind, Path::Kind::lan);
  EXPECT_EQ(da->id(), dt->id());
  EXPECT_EQ(a.statusOf(t.id->id()).Text, "Connected on this network");
  // The relay's copies of the pair ended with it.
  EXPECT_TRUE(r.waitFor([&] { return r.eng->relayedPairs() == 0; })) << r.eng->relayedPairs();
  for (Computer* c : {&a, &r, &t}) c->eng->stop();
}

TEST(EngineRelay, NoPeerRelayNeitherOffersNorServesRelaying) {
  Computer a(41, "Anna"), r(42, "Rhea", [](EngineOptions&o) { o.NoPeerRelay = true; });
  for (Computer* c : {&a, &r}) ASSERT_TRUE(c->eng->start().ok());
  const std::vector<Device> list = {a.device(), r.device()};
  for (Computer* c : {&a, &r}) c->eng->setDevices(list);
  EXPECT_FALSE(r.eng->myState().Relay);
  EXPECT_TRUE(a.eng->myState().Relay);
  ASSERT_TRUE(a.eng->dialTCP(r.addr(), r.id->id(), 5s).ok());
  // A "relay" stream to Rhea is closed unanswered.
  auto s = a.eng->link(r.id->id())->open(20s);
  ASSERT_TRUE(s);
  s.value()->setDeadline(Clock::now() + 20s);
  Msg ask = openMsg("relay");
  ask.To = a.id->id();
  ASSERT_TRUE(writeMsg(*s.value(), ask));
  auto answer = readMsg(*s.value());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(kErrEOF)) << answer.error().message();
  // Anna learns that Rhea does not relay.
  EXPECT_TRUE(a.waitFor([&] {
    auto st = a.eng->peerBook().withRecord(r.id->id(), [](const PeerRecord* p) { return p ? p->state : std::nullopt; });
    return st && !st->Relay && st->Name == "Rhea";
  }));
  for (Computer* c : {&a, &r}) c->eng->stop();
}

}  // namespace
}  // namespace qlm
