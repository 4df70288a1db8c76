// A device linked only through a relay is tried for a direct path again
// (here every second instead of every ten minutes): Anna and Tom, who can
// punch holes to each other only once their signals pass, are first linked
// through Rhea, and their first direct try while relayed fails; once the
// signals pass, the next direct try links them over QUIC and the relayed
// link ends on both sides.
//
// Punching runs in a network namespace of the test's own (loopback
// addresses are never punching candidates), so this test has its own
// binary: the namespace must be entered while the process has one thread.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/link/path.h"
#include "tests/support/log_capture.h"
#include "tests/support/sync_computer.h"
#include "tests/support/test_network.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;

using Computer = testing::SyncComputer;

TEST(EngineRelayRetry, RelayedDeviceGetsADirectLinkOnceOneCanBeMade) {
  if (!testing::enterTestNetwork()) GTEST_SKIP() << testing::kNoNamespace;
  testing::LogCapture log;
  // Anna and Tom: a UDP socket for punching and a direct retry every second.
  auto punching = [](EngineOptions& o) {
    o.UDPPort = kDefaultUDPPort;
    o.DirectRetry = 1s;
  };
  Computer a(51, "Anna", punching), r(52, "Rhea"), t(53, "Tom", punching);
  for (Computer* c : {&a, &r, &t}) ASSERT_TRUE(c->eng->start().ok());
  ASSERT_TRUE(a.eng->udp() && t.eng->udp());
  const std::vector<Device> offline = {a.device(), r.device(), t.device()};
  for (Computer* c : {&a, &r, &t}) c->eng->setDevices(offline);
  ASSERT_TRUE(a.eng->dialTCP(r.addr(), r.id->id(), 5s).ok());
  ASSERT_TRUE(t.eng->dialTCP(r.addr(), r.id->id(), 5s).ok());
  ASSERT_TRUE(a.waitFor([&] { return r.eng->myState().Reach.size() == 2; }));

  // The signals between Anna and Tom are lost: punching fails, Rhea relays.
  auto aHub = std::make_shared<testing::FakeHub>(a.id->id(), t.eng.get());
  auto tHub = std::make_shared<testing::FakeHub>(t.id->id(), a.eng.get());
  aHub->passes = false;
  tHub->passes = false;
  a.eng->setHub(aHub);
  t.eng->setHub(tHub);
  const std::vector<Device> online = {a.online(), r.online(), t.online()};
  for (Computer* c : {&a, &r, &t}) c->eng->setDevices(online);
  std::shared_ptr<Link> la, lt;
  ASSERT_TRUE(a.waitFor([&] {
    la = a.eng->link(t.id->id());
    lt = t.eng->link(a.id->id());
    return la && lt && la->id() == lt->id() && la->path().kind == Path::Kind::relay && r.eng->relayedPairs() == 1;
  }));
  EXPECT_EQ(a.statusOf(t.id->id()).Text, "Connected through Rhea");
  // Each tries once more for a direct path at once, and fails; from then
  // on only the shortened retry makes them try again.
  ASSERT_TRUE(a.waitFor([&] {
    return log.count("no direct path to Tom: no answer") >= 2 && log.count("no direct path to Anna: no answer") >= 2;
  }));
  ASSERT_EQ(a.eng->link(t.id->id()), la);

  // The signals pass again: the next direct try links them over QUIC, and
  // the relayed link gives way on both ends.
  aHub->passes = true;
  tHub->passes = true;
  EXPECT_TRUE(la->done().wait(60s));
  EXPECT_TRUE(lt->done().wait(60s));
  auto da = a.eng->link(t.id->id());
  auto dt = t.eng->link(a.id->id());
  ASSERT_TRUE(da && dt);
  EXPECT_EQ(da->path().kind, Path::Kind::direct);
  EXPECT_EQ(da->path().net, Path::Net::quic);
  EXPECT_EQ(da->id(), dt->id());
  EXPECT_EQ(a.statusOf(t.id->id()).Text, "Connected directly");
  EXPECT_TRUE(r.waitFor([&] { return r.eng->relayedPairs() == 0; }));
  for (Computer* c : {&a, &r, &t}) c->eng->stop();
}

}  // namespace
}  // namespace qlm
