// Two engines with UDP sockets and no TCP listener, each with a fake mesh
// service hub that passes punching signals straight to the other engine:
// their connection managers link them by hole punching alone. When the
// signals are lost on the way, the device waits with the punching error as
// its status detail.
//
// Loopback addresses are never offered as candidates, so the test runs in a
// network namespace of its own whose loopback interface also carries a
// documentation address (198.51.100.1): the engines gather it from the
// interfaces like any other, and every datagram stays on that interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "core/account/hub.h"
#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/link/path.h"
#include "core/wan/udp_net.h"
#include "tests/support/sync_computer.h"

namespace qlm {
namespace {

// Enters a user and network namespace of this process's own (once; later
// calls give the first outcome): loopback up, with 198.51.100.1 added. Must
// run while the process has one thread.
bool enterTestNetwork() {
  static const bool entered = [] {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    auto put = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY);
      if (fd < 0) return false;
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
    return std::system("ip link set lo up && ip addr add 198.51.100.1/32 dev lo") == 0;
  }();
  return entered;
}

struct Computer : testing::QuicComputer {
  using QuicComputer::QuicComputer;
  PeerStatus statusOf(const std::string& id) {
    for (PeerStatus& s : eng->peerStatuses()) {
      if (s.ID == id) return s;
    }
    return {};
  }
};

// The mesh service between two engines: a signal sent by one is handed to
// the other as coming from the sender.
class FakeHub : public Hub {
 public:
  FakeHub(std::string from, Engine* to) : from_(std::move(from)), to_(to) {}
  void close() override {}
  Status send(const std::string& to, std::string_view data) override {
    if (to != to_->id()) return Error("unknown device");
    if (passes) to_->onSignal(from_, std::string(data));
    return okStatus();
  }
  std::atomic<bool> passes{true};

 private:
  const std::string from_;
  Engine* const to_;
};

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
    const std::vector<Device> list = {a.device(), b.device()};
    a.eng->setDevices(list);
    b.eng->setDevices(list);
    a.eng->setHub(aHub);
    b.eng->setHub(bHub);
  }
  Computer a, b;
  std::shared_ptr<FakeHub> aHub, bHub;
};

constexpr const char* kNoNamespace = "cannot enter a network namespace of our own";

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

}  // namespace
}  // namespace qlm
