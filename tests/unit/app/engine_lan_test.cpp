// Two computers on one LAN, the second started after the first sent its
// beacon: the one already running answers the newcomer's beacon at once
// with its own, so the two link without waiting for a round of beacons.
// The rounds here are an hour apart, so nothing but the start beacons and
// the answers can have told either computer of the other.
//
// Beacons are broadcasts, so the test runs in a network namespace of its
// own with a veth interface carrying 10.201.0.1/24; hence its own binary
// (the namespace must be entered while the process has one thread).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "core/app/engine.h"
#include "core/base/fd.h"
#include "core/base/text.h"
#include "core/link/lan_beacon.h"
#include "tests/support/log_capture.h"
#include "tests/support/sync_computer.h"
#include "tests/support/test_network.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLanIP = "10.201.0.1";

// An interface with a broadcast address inside the test's namespace.
bool addLanInterface() {
  static const bool made = std::system(
                               "ip link add qlmlan0 type veth peer name qlmlan1 && "
                               "ip addr add 10.201.0.1/24 dev qlmlan0 && "
                               "ip link set qlmlan0 up && ip link set qlmlan1 up") == 0;
  return made;
}

// Listens on the beacon port beside the engines and counts the beacons of
// each device.
class BeaconEar {
 public:
  BeaconEar() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(kDefaultBeaconPort));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool bound() const { return bound_; }
  // Takes the beacons that arrive within `wait`; true once `id` has sent
  // at least `n`.
  bool heard(const std::string& id, int n, Duration wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (count[id] >= n) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[kBeaconBuffer];
      const ssize_t got = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) continue;
      if (auto b = parseBeacon(std::string_view(buf, static_cast<size_t>(got)))) ++count[b->D];
    }
  }
  std::map<std::string, int> count;

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

struct LanComputer : testing::SyncComputer {
  LanComputer(uint8_t n, std::string name)
      : SyncComputer(n, std::move(name), [](EngineOptions& o) {
          o.LANHost = kLanIP;
          o.NoLANBeacons = false;
          o.BeaconInterval = std::chrono::hours(1);
        }) {}
};

TEST(EngineLan, AComputerThatStartsIsAnsweredAtOnceAndTheTwoLink) {
  if (!testing::enterTestNetwork()) GTEST_SKIP() << testing::kNoNamespace;
  if (!addLanInterface()) GTEST_SKIP() << "cannot make a network interface in the test's namespace";
  // Both orders: the smaller device ID first, then the greater one first
  // (the greater one leaves the dial to the smaller, which must hear it).
  for (bool smallerFirst : {true, false}) {
    SCOPED_TRACE(smallerFirst ? "the smaller ID starts first" : "the greater ID starts first");
    testing::LogCapture log;
    BeaconEar ear;
    ASSERT_TRUE(ear.bound());
    LanComputer x(1, "Anna"), y(2, "Bea");
    const bool xSmaller = x.id->id() < y.id->id();
    LanComputer& first = xSmaller == smallerFirst ? x : y;
    LanComputer& second = &first == &x ? y : x;
    const std::vector<Device> list = {x.device(), y.device()};
    x.eng->setDevices(list);
    y.eng->setDevices(list);

    ASSERT_TRUE(first.eng->start().ok());
    // The first computer's start beacon is gone before the second listens.
    ASSERT_TRUE(ear.heard(first.id->id(), 1, 30s));
    ASSERT_TRUE(second.eng->start().ok());

    ASSERT_TRUE(first.waitFor([&] {
      auto a = first.eng->link(second.id->id());
      auto b = second.eng->link(first.id->id());
      return a && b && a->id() == b->id();
    }));
    // The second computer heard of the first only through its answer.
    EXPECT_EQ(second.eng->lanAddr(first.id->id()), strf("%s:%d", kLanIP, first.eng->lanPort()));
    EXPECT_EQ(first.eng->lanAddr(second.id->id()), strf("%s:%d", kLanIP, second.eng->lanPort()));
    // One link on each side, announced once; a second link from both
    // dialling at once would have been dropped quietly.
    EXPECT_EQ(log.count("linked to " + second.name), 1);
    EXPECT_EQ(log.count("linked to " + first.name), 1);
    EXPECT_EQ(log.count("link to "), 0);
    // Each sent its start beacon and at most one answer; linked computers
    // do not answer each other's beacons.
    (void)ear.heard("", 1, 500ms);
    EXPECT_LE(ear.count[first.id->id()], 2);
    EXPECT_LE(ear.count[second.id->id()], 2);
    EXPECT_GE(ear.count[first.id->id()], 2) << "the first computer never answered";
    x.eng->stop();
    y.eng->stop();
  }
}

}  // namespace
}  // namespace qlm
