// LAN discovery without a network: the beacon format and filters, the dial
// rule on a virtual clock, and the receiver and listener of a LanNet on
// loopback with beacons off (datagrams are handed in directly).
#include "core/link/lan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "core/base/log.h"
#include "core/link/lan_beacon.h"
#include "tests/support/log_capture.h"
#include "tests/support/proc_counts.h"

namespace qlm {
namespace {

using testing::LogCapture;

const std::string kMe = "mmmmmmmmmmmmmmmm";
const std::string kTag = accountTag("acct-one");

TEST(LanBeacon, EncodingAndAccountTag) {
  EXPECT_EQ(encodeBeacon({"qlm1", "abcdefghijklmnop", 47781, "0123456789ab"}),
            R"({"m":"qlm1","d":"abcdefghijklmnop","p":47781,"a":"0123456789ab"})");
  // The label is part of the format: every build computes the same tags.
  EXPECT_EQ(accountTag(""), "535ad7081898");
  EXPECT_EQ(accountTag("acct-one"), "83cd29eb8412");
}

TEST(LanBeacon, OnlyBeaconsOfThisAccountFromOtherDevicesCount) {
  struct Case {
    const char* name;
    std::string datagram;
    bool counts;
  };
  auto b = [](std::string d, int64_t p, std::string a, std::string m = "qlm1") {
    return encodeBeacon({std::move(m), std::move(d), p, std::move(a)});
  };
  const Case cases[] = {
      {"a peer of this account", b("aaaaaaaaaaaaaaaa", 47781, kTag), true},
      {"own beacon looped back", b(kMe, 47781, kTag), false},
      {"another account", b("aaaaaaaaaaaaaaaa", 47781, accountTag("acct-two")), false},
      {"not signed in", b("aaaaaaaaaaaaaaaa", 47781, accountTag("")), false},
      {"port 0", b("aaaaaaaaaaaaaaaa", 0, kTag), false},
      {"port 70000", b("aaaaaaaaaaaaaaaa", 70000, kTag), false},
      {"port 65535", b("aaaaaaaaaaaaaaaa", 65535, kTag), true},
      {"device ID of 65 bytes", b(std::string(65, 'a'), 1, kTag), false},
      {"device ID of 64 bytes", b(std::string(64, 'a'), 1, kTag), true},
      {"another magic", b("aaaaaaaaaaaaaaaa", 1, kTag, "qlm2"), false},
      {"port as text", R"({"m":"qlm1","d":"aaaaaaaaaaaaaaaa","p":"1","a":")" + kTag + "\"}", false},
      {"not JSON", "qlm1 aaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases) {
    auto parsed = parseBeacon(c.datagram);
    bool counts = parsed && beaconFromOurAccount(*parsed, kMe, kTag);
    EXPECT_EQ(counts, c.counts) << c.name;
  }
}

TEST(LanDial, TheSmallerIDDialsFirstAndDialsAreSpacedOut) {
  const Clock::time_point t0 = Clock::now();
  const auto s = [](int n) { return std::chrono::seconds(n); };
  LanSighting seen{"10.0.0.2:47781", t0, t0};
  // Smaller than the peer: at once.
  EXPECT_TRUE(lanDialAllowed("aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", seen, {}, t0));
  // Greater: only 4 s after first hearing the address.
  EXPECT_FALSE(lanDialAllowed("bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa", seen, {}, t0 + s(3)));
  LanSighting later = seen;
  later.last = t0 + s(4);
  EXPECT_TRUE(lanDialAllowed("bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa", later, {}, t0 + s(4)));
  // At least 5 s between dials.
  EXPECT_FALSE(lanDialAllowed("aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", later, t0, t0 + s(4)));
  EXPECT_TRUE(lanDialAllowed("aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", later, t0 - s(1), t0 + s(4)));
  // A beacon more than 15 s old: no dial.
  EXPECT_FALSE(lanDialAllowed("aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", seen, {}, t0 + s(16)));
}

struct Hooked {
  explicit Hooked(std::string own = kMe, bool relayOnly = false) {
    LanHooks h;
    h.accountTag = [] { return kTag; };
    h.onDeviceList = [this](const std::string& id) { return listed.count(id) != 0; };
    h.linkRank = [this](const std::string&) { return rank.load(); };
    h.dial = [this](const std::string& addr, const std::string& id) -> Status {
      dials.offer(id + " " + addr);
      return Error("no answer");
    };
    h.serve = [](std::shared_ptr<FdStream>, HandshakeTicket&) {};
    h.deviceName = [](const std::string&) { return std::string("Desk"); };
    LanOptions o;
    o.ownID = std::move(own);
    o.host = "127.0.0.1";
    o.port = 0;
    o.noBeacons = true;
    o.forceRelayOnly = relayOnly;
    lan = LanNet::start(o, h).value();
  }
  std::set<std::string> listed{"aaaaaaaaaaaaaaaa"};
  std::atomic<int> rank{0};
  OneSlot<std::string> dials;
  std::unique_ptr<LanNet> lan;
};

TEST(LanNetTest, BeaconsFromListedDevicesOnTheLANAreSightedAndDialled) {
  Hooked h;
  const std::string beacon = encodeBeacon({"qlm1", "aaaaaaaaaaaaaaaa", 47790, kTag});
  // Ignored: a public source address, a device not on the list.
  h.lan->onDatagram("203.0.113.5", beacon);
  h.lan->onDatagram("100.64.0.9", beacon);
  h.lan->onDatagram("192.168.1.20", encodeBeacon({"qlm1", "cccccccccccccccc", 47790, kTag}));
  EXPECT_EQ(h.lan->lanAddr("aaaaaaaaaaaaaaaa"), "");
  EXPECT_EQ(h.lan->lanAddr("cccccccccccccccc"), "");
  // A datagram longer than the receive buffer arrives cut and is dropped.
  std::string big = beacon;
  big.insert(big.size() - 1, std::string(3000, ' '));
  h.lan->onDatagram("192.168.1.20", std::string_view(big).substr(0, kBeaconBuffer));
  EXPECT_EQ(h.lan->lanAddr("aaaaaaaaaaaaaaaa"), "");

  // We are the greater ID: sighted, but the peer has the first chance.
  h.lan->onDatagram("192.168.1.20", beacon);
  EXPECT_EQ(h.lan->lanAddr("aaaaaaaaaaaaaaaa"), "192.168.1.20:47790");
  h.lan->close();  // joins every thread, dials included
  EXPECT_FALSE(h.dials.take());

  // As the smaller ID, the first beacon brings a dial to the announced port.
  Hooked low("0000000000000000");
  low.lan->onDatagram("192.168.1.20", beacon);
  auto dial = low.dials.wait(std::chrono::seconds(30));
  ASSERT_TRUE(dial);
  EXPECT_EQ(*dial, "aaaaaaaaaaaaaaaa 192.168.1.20:47790");
  // A LAN or direct link already there: no dial, however fresh the beacon.
  Hooked linked("0000000000000000");
  linked.rank = 3;
  linked.lan->onDatagram("192.168.1.20", beacon);
  EXPECT_EQ(linked.lan->lanAddr("aaaaaaaaaaaaaaaa"), "192.168.1.20:47790");
  linked.lan->close();  // joins every thread, dials included
  EXPECT_FALSE(linked.dials.take());
  // Nor when only relayed links are allowed.
  Hooked relayOnly("0000000000000000", true);
  relayOnly.lan->onDatagram("192.168.1.20", beacon);
  relayOnly.lan->close();
  EXPECT_FALSE(relayOnly.dials.take());
}

TEST(LanNetTest, ATakenPortFallsBackToAFreeOne) {
  auto taken = TcpListener::listen("127.0.0.1", 0).value();
  LanHooks h;
  h.accountTag = [] { return kTag; };
  h.serve = [](std::shared_ptr<FdStream>, HandshakeTicket&) {};
  LanOptions o;
  o.ownID = kMe;
  o.host = "127.0.0.1";
  o.port = taken->port();
  o.noBeacons = true;
  auto lan = LanNet::start(o, h);
  ASSERT_TRUE(lan) << lan.error().message();
  EXPECT_GT(lan.value()->port(), 0);
  EXPECT_NE(lan.value()->port(), taken->port());

  o.host = "203.0.113.77";  // an address this computer does not have
  auto none = LanNet::start(o, h);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().rfind("cannot open a network port: ", 0) == 0) << none.error().message();
}

// A client socket bound to `src` (any 127.x.y.z) and connected to
// 127.0.0.1:port, or -1.
int connectFrom(const char* src, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, src, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed `fd` within `wait`.
bool closedByServer(int fd, Duration wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count())) <= 0) {
    return false;
  }
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Waits up to 10 s for `pred`.
bool eventually(const std::function<bool()>& pred) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A listener whose handshakes wait for their client: one that sends "f"
// finishes its handshake and then holds on until `release` fires; others
// wait until their connection closes.
struct Listener {
  explicit Listener(int maxAll, int maxOne) {
    LanHooks h;
    h.accountTag = [] { return kTag; };
    h.serve = [this](std::shared_ptr<FdStream> conn, HandshakeTicket& ticket) {
      ++served;
      conn->setReadDeadline(Clock::now() + std::chrono::seconds(30));
      uint8_t b[1];
      auto n = conn->read(b);
      if (n && b[0] == 'f') {
        ticket.finished();
        ++finished;
        (void)release.wait(std::chrono::seconds(30));
      }
    };
    LanOptions o;
    o.ownID = kMe;
    o.host = "127.0.0.1";
    o.port = 0;
    o.noBeacons = true;
    o.maxHandshakes = maxAll;
    o.maxHandshakesPerAddress = maxOne;
    lan = LanNet::start(o, h).value();
  }
  ~Listener() {
    release.fire();
    for (int fd : clients) ::close(fd);
    lan->close();
  }
  // Connects from `src` and waits until the listener serves the connection.
  int open(const char* src) {
    const int before = served.load();
    int fd = connectFrom(src, lan->port());
    if (fd >= 0) clients.push_back(fd);
    if (fd < 0 || !eventually([&] { return served.load() > before; })) return -1;
    return fd;
  }
  std::atomic<int> served{0};
  std::atomic<int> finished{0};
  StopSignal release;
  std::vector<int> clients;
  std::unique_ptr<LanNet> lan;
};

TEST(LanNetTest, HandshakesAreBoundedOverallAndPerAddressTheOldestUnfinishedMakingRoom) {
  Listener l(4, 2);
  // From one address: a finished handshake is never closed to make room,
  // so the third connection from 127.0.0.2 closes the second.
  int c0 = l.open("127.0.0.2");
  ASSERT_GE(c0, 0);
  ASSERT_EQ(::send(c0, "f", 1, 0), 1);
  ASSERT_TRUE(eventually([&] { return l.finished.load() == 1; }));
  int c1 = l.open("127.0.0.2");
  int c2 = l.open("127.0.0.2");
  ASSERT_GE(c2, 0);
  EXPECT_TRUE(closedByServer(c1, std::chrono::seconds(5)));
  // Overall: four in flight; the fifth closes the oldest unfinished one (c2).
  int c3 = l.open("127.0.0.3");
  int c4 = l.open("127.0.0.3");
  int c5 = l.open("127.0.0.4");
  ASSERT_GE(c5, 0);
  EXPECT_TRUE(closedByServer(c2, std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([&] { return l.lan->handshakesInFlight() == 4; }));
  for (int fd : {c0, c3, c4, c5}) EXPECT_FALSE(closedByServer(fd, std::chrono::milliseconds(100))) << fd;

  // A flood from one address never holds more than its share: another
  // address still gets in and the bound overall holds.
  for (int i = 0; i < 12; ++i) ASSERT_GE(l.open("127.0.0.5"), 0);
  EXPECT_LE(l.lan->handshakesInFlight(), 4u);
  EXPECT_GE(l.open("127.0.0.6"), 0);
  EXPECT_LE(l.lan->handshakesInFlight(), 4u);
  EXPECT_FALSE(closedByServer(c0, std::chrono::milliseconds(50)));
}

TEST(LanNetTest, AListenerWithoutThreadsRefusesConnectionsLogsOnceAndRecovers) {
  // Thread limits do not bind root: the child becomes "nobody" first.
  int code = testing::runInChild([]() -> int {
    LogCapture log;
    Listener l(64, 64);  // bounds well above what the system will give
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 77;
    const rlim_t cap = static_cast<rlim_t>(testing::threadCount() + 4);
    rlimit lim{cap, cap};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) return 77;
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) {
      int fd = connectFrom("127.0.0.2", l.lan->port());
      if (fd < 0) return 10;
      fds.push_back(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Each one is either served or refused (closed at once); the listener
    // lives on.
    int refused = 0;
    auto settled = [&] {
      refused = 0;
      for (int fd : fds) refused += closedByServer(fd, Duration::zero());
      return refused + l.served.load() == static_cast<int>(fds.size());
    };
    if (!eventually(settled)) return 11;
    if (refused == 0) return 12;
    if (log.count("cannot start a thread") != 1) return 13;
    // Threads come back when the held connections end.
    for (int fd : fds) ::close(fd);
    if (!eventually([&] { return l.lan->handshakesInFlight() == 0; })) return 14;
    const int before = l.served.load();
    int again = connectFrom("127.0.0.2", l.lan->port());
    if (again < 0 || !eventually([&] { return l.served.load() > before; })) return 15;
    if (log.count("threads can be started again") != 1) return 16;
    ::close(again);
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "cannot become an unprivileged user here";
  EXPECT_EQ(code, 0);
}

TEST(LanNetTest, AtTheDescriptorLimitTheAcceptLoopPausesAndRecovers) {
  int code = testing::runInChild([]() -> int {
    LogCapture log;
    Listener l(64, 64);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit lim{256, 256};
    if (client < 0 || ::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 77;
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(l.lan->port()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu0 = testing::cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = testing::cpuSeconds() - cpu0;
    if (used > 0.2) return 11;  // a loop retrying at once would use most of the second
    if (l.served.load() != 0) return 12;
    for (int fd : filler) ::close(fd);
    if (!eventually([&] { return l.served.load() == 1; })) return 13;
    // The end of the episode is logged at the first accept after a second
    // without failures.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    int later = connectFrom("127.0.0.1", l.lan->port());
    if (later < 0 || !eventually([&] { return l.served.load() == 2; })) return 16;
    ::close(later);
    if (log.count("LAN listener: accept: ") != 1) return 14;
    if (log.count("LAN listener: accepting again") != 1) return 15;
    ::close(client);
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "cannot lower the descriptor limit here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qlm
