// Two engines with UDP sockets and no TCP listener, each with a fake mesh
// service hub that passes punching signals straight to the other engine:
// their connection managers link them by hole punching alone. When the
// signals are lost on the way, the device waits with the punching error as
// its status detail. A hub that comes after the device list ends the
// back-off an attempt without it earned.
//
// Loopback addresses are never offered as candidates, so the test runs in a
// network namespace of its own whose loopback interface also carries a
// documentation address (198.51.100.1): the engines gather it from the
// interfaces like any other, and every datagram stays on that interface.
#include <gtest/gtest.h>

#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/link/connector.h"
#include "core/link/path.h"
#include "core/wan/udp_net.h"
#include "tests/support/sync_computer.h"
#include "tests/support/test_network.h"

namespace qlm {
namespace {

using testing::enterTestNetwork;
using testing::FakeHub;
using testing::kNoNamespace;

using Computer = testing::QuicComputer;

struct Pair {
  Pair() : a(31, "Anna"), b(32, "Bea") {
    EXPECT_TRUE(a.eng->start().ok());
    EXPECT_TRUE(b.eng->start().ok());
    EXPECT_TRUE(a.eng->udp() && b.eng->udp());
    aHub = std::make_shared<FakeHub>(a.id->id(), b.eng.get());
    bHub = std::make_shared<FakeHub>(b.id->id(), a.eng.get());
  }
  ~Pair() {
    a.eng->stop();
    b.eng->stop();
  }
  void connect() {
    testing::listEachOther(a, b);
    a.eng->setHub(aHub);
    b.eng->setHub(bHub);
  }
  Computer a, b;
  std::shared_ptr<FakeHub> aHub, bHub;
};

TEST(EnginePunch, ConnectionManagersLinkByPunching) {
  if (!enterTestNetwork()) GTEST_SKIP() << kNoNamespace;
  Pair p;
  p.connect();
  const std::string aID = p.a.id->id(), bID = p.b.id->id();
  ASSERT_TRUE(p.a.waitFor([&] { return p.a.eng->link(bID) && p.b.eng->link(aID); }));
  auto la = p.a.eng->link(bID);
  auto lb = p.b.eng->link(aID);
  EXPECT_EQ(la->id(), lb->id());
  EXPECT_EQ(la->path().net, Path::Net::quic);
  EXPECT_GT(rank(la->path()), 2) << "a direct link";
  EXPECT_EQ(p.a.statusOf(bID).Reach, DeviceState::direct);
  EXPECT_EQ(p.a.eng->lanPort(), 0) << "no TCP listener was involved";
}

TEST(EnginePunch, LostSignalsLeaveTheDeviceWaitingWithTheError) {
  if (!enterTestNetwork()) GTEST_SKIP() << kNoNamespace;
  Pair p;
  p.aHub->passes = false;
  p.bHub->passes = false;
  p.connect();
  const std::string bID = p.b.id->id();
  // Anna's own session, or her yield to Bea's, ends without an answer.
  ASSERT_TRUE(p.a.waitFor([&] { return p.a.statusOf(bID).Reach == DeviceState::waiting; }));
  const PeerStatus s = p.a.statusOf(bID);
  EXPECT_EQ(s.Text, "Waiting to reach Bea");
  EXPECT_FALSE(p.a.eng->link(bID));
  // Whichever ID is greater: the other's offer never arrived, so both ran a
  // session of their own.
  EXPECT_EQ(s.Detail, "no answer");
}

TEST(EnginePunch, AHubAfterTheDeviceListEndsTheBackOffOfOnlineDevices) {
  if (!enterTestNetwork()) GTEST_SKIP() << kNoNamespace;
  Pair p;
  const std::string aID = p.a.id->id(), bID = p.b.id->id();
  // Both listed online with no hub yet: the attempts find nothing to try
  // (hole punching needs the hub) and the devices wait out a back-off,
  // which lasts until at least `due`.
  const Clock::time_point due = Clock::now() + kFirstBackoff;
  const std::vector<Device> list = {p.a.online(), p.b.online()};
  p.a.eng->setDevices(list);
  p.b.eng->setDevices(list);
  ASSERT_TRUE(p.a.waitFor([&] {
    return p.a.statusOf(bID).Reach == DeviceState::waiting && p.b.statusOf(aID).Reach == DeviceState::waiting;
  }));
  EXPECT_FALSE(p.a.eng->link(bID));

  p.a.eng->setHub(p.aHub);
  p.b.eng->setHub(p.bHub);
  ASSERT_TRUE(p.a.waitFor([&] { return p.a.eng->link(bID) && p.b.eng->link(aID); }));
  EXPECT_LT(Clock::now(), due) << "the link waited for the back-off to run out";
  EXPECT_GT(rank(p.a.eng->link(bID)->path()), 2) << "a direct link";
}

}  // namespace
}  // namespace qlm
