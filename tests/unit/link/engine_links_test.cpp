// The engine's link table with real engines on loopback: links made by
// TCP dials, the choice between two links to one peer, stream dispatch,
// announced state, the device list and the device cache.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/app/engine.h"
#include "core/app/snapshot.h"
#include "core/base/fs.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/link/msg.h"
#include "tests/support/offline_options.h"
#include "tests/support/log_capture.h"
#include "tests/support/proc_counts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/silent_link.h"
#include "tests/support/test_identity.h"
#include "tests/unit/link/alloc_meter.h"

#include <dirent.h>

namespace qlm {
namespace {

using testing::LogCapture;

constexpr Duration kPatience = std::chrono::seconds(30);  // a bound for stuck runs

// One computer: an engine on its own data directory, listening on a
// loopback port the system picks, without beacons.
struct Node {
  Node(uint8_t n, std::string name, std::function<void(EngineOptions&)> adjust = {})
      : id(testing::seededIdentity(n)), name(std::move(name)), adjust(std::move(adjust)) {
    open();
  }
  void open() {
    EXPECT_TRUE(mkdirAll(dir.path(), 0700));
    EngineOptions o = testing::offlineEngineOptions();
    if (adjust) adjust(o);
    o.DataDir = dir.path();
    o.DeviceIdentity = id;
    o.OnUpdate = [this] {
      ++updates;
      changed.send();
    };
    Config cfg;
    cfg.DeviceID = id->id();
    cfg.Name = name;
    eng = Engine::newEngine(std::move(o), std::move(cfg));
  }
  void start() { ASSERT_TRUE(eng->start()); }
  std::string addr() { return "127.0.0.1:" + std::to_string(eng->lanPort()); }
  Device device(std::string listed = "-") const { return testing::deviceFor(*id, listed == "-" ? name : listed); }
  // Waits for `pred`, re-checking after each change the engine reports.
  bool waitFor(const std::function<bool()>& pred) {
    const auto deadline = Clock::now() + kPatience;
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      changed.wait(std::chrono::milliseconds(200));
    }
    return true;
  }
  PeerStatus status(const std::string& peer) {
    for (const PeerStatus& s : eng->peerStatuses()) {
      if (s.ID == peer) return s;
    }
    return {};
  }

  testing::TempDir dir;
  IdentityRef id;
  std::string name;
  std::function<void(EngineOptions&)> adjust;
  std::atomic<int> updates{0};
  Wakeup changed;
  std::unique_ptr<Engine> eng;
};

void account(std::initializer_list<Node*> nodes) {
  std::vector<Device> list;
  for (Node* n : nodes) list.push_back(n->device());
  for (Node* n : nodes) n->eng->setDevices(list);
}

TEST(EngineLinks, LinkedComputersAnnounceThemselvesAndShowAsOnThisNetwork) {
  Node a(1, "Anna"), b(2, "Bea");
  a.start();
  b.start();
  // Anna's device list has no name for Bea: the announced one is shown.
  a.eng->setDevices({a.device(), b.device("")});
  b.eng->setDevices({a.device(), b.device()});
  EXPECT_EQ(a.status(b.id->id()).Reach, DeviceState::offline);
  EXPECT_EQ(a.status(a.id->id()).Text, "This computer");

  ASSERT_TRUE(a.eng->dialTCP(b.addr(), b.id->id(), std::chrono::seconds(3)));
  ASSERT_TRUE(a.waitFor([&] { return a.status(b.id->id()).Reach == DeviceState::lan; }));
  ASSERT_TRUE(b.waitFor([&] { return b.status(a.id->id()).Reach == DeviceState::lan; }));
  PeerStatus sb = a.status(b.id->id());
  EXPECT_EQ(sb.Text, "Connected on this network");
  EXPECT_EQ(sb.Route, "lan tcp " + b.addr());
  EXPECT_EQ(a.eng->link(b.id->id())->id(), b.eng->link(a.id->id())->id());

  // Each learns the other's announcement over the control stream.
  ASSERT_TRUE(a.waitFor([&] { return a.eng->deviceName(b.id->id()) == "Bea"; }));
  ASSERT_TRUE(b.waitFor([&] {
    auto st = b.eng->myState();
    // Bea serves relay streams, so she offers to relay.
    return st.Reach == std::vector<std::string>{a.id->id()} && st.Relay && st.Name == "Bea";
  }));
  EXPECT_TRUE(LinkTable::pingLink(*a.eng->link(b.id->id()), std::chrono::seconds(20)));

  // When one stops, the other sees the link end.
  b.eng->stop();
  ASSERT_TRUE(a.waitFor([&] { return a.eng->link(b.id->id()) == nullptr; }));
  EXPECT_EQ(a.status(b.id->id()).Reach, DeviceState::offline);
}

// An idle TCP connection to 127.0.0.1:port from `src` (any 127.x.y.z).
int idleConnection(const std::string& src, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
                  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(EngineLinks, IdleConnectionsToTheLANPortNeitherExhaustTheComputerNorKeepAListedOneOut) {
  constexpr int kMax = 8, kPerAddress = 4, kIdle = 40;
  struct Case {
    const char* name;
    int addresses;  // the idle connections come from 127.0.0.10, .11, ...
    bool peersOwn;  // or all from 127.0.0.1, the address the listed computer dials from
    int kept;       // idle connections still open once the listener took them all
  };
  const Case cases[] = {
      {"from many addresses", 8, false, kMax},
      {"from the listed computer's own address", 1, true, kPerAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node a(1, "Anna", [](EngineOptions& o) {
      o.MaxHandshakes = kMax;
      o.MaxHandshakesPerAddress = kPerAddress;
    });
    Node b(2, "Bea");
    a.start();
    b.start();
    account({&a, &b});
    const int threads0 = testing::threadCount();
    const int fds0 = testing::fdCount();

    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
      std::string src = c.peersOwn ? "127.0.0.1" : "127.0.0." + std::to_string(10 + i * c.addresses / kIdle);
      int fd = idleConnection(src, a.eng->lanPort());
      ASSERT_GE(fd, 0);
      idle.push_back(fd);
    }
    // The listener closes the oldest until only the bound is left waiting.
    auto open = [&] {
      int n = 0;
      for (int fd : idle) n += !closedByServer(fd);
      return n;
    };
    ASSERT_TRUE(a.waitFor([&] { return open() == c.kept; })) << open();
    // Each handshake in flight holds one thread and three descriptors; the
    // test's own idle sockets are counted too.
    EXPECT_LE(testing::threadCount(), threads0 + kMax + 2);
    EXPECT_LE(testing::fdCount(), fds0 + kIdle + 3 * kMax + 4);

    // A listed computer still links through the crowded listener.
    ASSERT_TRUE(b.eng->dialTCP(a.addr(), a.id->id(), std::chrono::seconds(3)));
    ASSERT_TRUE(a.waitFor([&] { return a.eng->link(b.id->id()) != nullptr; }));
    EXPECT_TRUE(LinkTable::pingLink(*a.eng->link(b.id->id()), std::chrono::seconds(20)));
    for (int fd : idle) ::close(fd);
  }
}

TEST(EngineLinks, ADeviceListedOnlineThatCannotBeReachedShowsWaiting) {
  Node a(1, "Anna"), b(2, "Bea"), c(3, "Cleo");
  a.start();
  b.start();
  Device bea = b.device();
  bea.Online = true;         // the mesh service lists it online
  Device cleo = c.device();  // listed offline and never heard
  a.eng->setDevices({a.device(), bea, cleo});
  b.eng->setDevices({a.device(), b.device()});
  // Nothing is known of a path to Bea: the manager's attempt fails and it
  // waits out its back-off.
  ASSERT_TRUE(a.waitFor([&] { return a.status(b.id->id()).Reach == DeviceState::waiting; }));
  EXPECT_EQ(a.status(b.id->id()).Text, "Waiting to reach Bea");
  EXPECT_EQ(a.status(c.id->id()).Reach, DeviceState::offline);
  // Bea reaches Anna: connected, and no longer waiting.
  ASSERT_TRUE(b.eng->dialTCP(a.addr(), a.id->id(), std::chrono::seconds(3)));
  ASSERT_TRUE(a.waitFor([&] { return a.status(b.id->id()).Reach == DeviceState::lan; }));
}

TEST(EngineLinks, TwoComputersDiallingAtOnceKeepTheSameLink) {
  for (int round = 0; round < 3; ++round) {
    LogCapture log;
    Node a(1, "Anna"), b(2, "Bea");
    a.start();
    b.start();
    account({&a, &b});
    std::thread ab([&] { (void)a.eng->dialTCP(b.addr(), b.id->id(), std::chrono::seconds(3)); });
    std::thread ba([&] { (void)b.eng->dialTCP(a.addr(), a.id->id(), std::chrono::seconds(3)); });
    ab.join();
    ba.join();
    // Both dials ran their handshakes to the end; whatever each side
    // received meanwhile, both now hold one and the same link.
    ASSERT_TRUE(a.waitFor([&] {
      auto la = a.eng->link(b.id->id());
      auto lb = b.eng->link(a.id->id());
      return la && lb && la->id() == lb->id();
    }));
    std::string kept = a.eng->link(b.id->id())->id();
    EXPECT_TRUE(LinkTable::pingLink(*a.eng->link(b.id->id()), std::chrono::seconds(20)));
    EXPECT_EQ(a.eng->link(b.id->id())->id(), kept);
    EXPECT_EQ(b.eng->link(a.id->id())->id(), kept);
    // The losing link ended without a "closed" line on either side, and
    // neither side announced the second link as a new one.
    auto all = [&] {
      std::string text;
      for (const auto& l : log.lines) text += l;
      return text;
    };
    EXPECT_EQ(log.count("link to "), 0) << "round " << round << ": " << all();
    EXPECT_EQ(log.count("linked to Bea"), 1) << "round " << round << ": " << all();
    EXPECT_EQ(log.count("linked to Anna"), 1) << "round " << round << ": " << all();
  }
}

TEST(EngineLinks, OnlyDevicesOnTheListLink) {
  LogCapture log;
  Node a(1, "Anna"), b(2, "Bea");
  a.start();
  b.start();
  a.eng->setDevices({a.device(), b.device()});
  b.eng->setDevices({b.device()});  // Anna is not on Bea's list
  Status refused = a.eng->dialTCP(b.addr(), b.id->id(), std::chrono::seconds(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(a.eng->link(b.id->id()), nullptr);

  // A listed device whose key does not give its ID is no device at all.
  Device forged = a.device();
  forged.Pub = b.device().Pub;
  b.eng->setDevices({b.device(), forged});
  EXPECT_FALSE(a.eng->dialTCP(b.addr(), b.id->id(), std::chrono::seconds(3)));

  b.eng->setDevices({a.device(), b.device()});
  ASSERT_TRUE(a.eng->dialTCP(b.addr(), b.id->id(), std::chrono::seconds(3)));
  ASSERT_TRUE(b.waitFor([&] { return b.eng->link(a.id->id()) != nullptr; }));

  // Taken off the list: the link closes on both ends.
  b.eng->setDevices({b.device()});
  EXPECT_EQ(log.count("closing link to " + a.id->id() + ": no longer on the account"), 1);
  ASSERT_TRUE(a.waitFor([&] { return a.eng->link(b.id->id()) == nullptr; }));
  ASSERT_TRUE(b.waitFor([&] { return b.eng->link(a.id->id()) == nullptr; }));
}

TEST(EngineLinks, StreamsAreDispatchedByTheKindOfTheirOpeningMessage) {
  // Bea neither relays nor takes relayed links: no handler serves "relay"
  // or "relayed" until the test sets one.
  Node a(1, "Anna"), b(2, "Bea", [](EngineOptions&o) { o.NoPeerRelay = true; });
  a.start();
  b.start();
  account({&a, &b});
  OneSlot<std::string> relayed;
  EXPECT_FALSE(b.eng->myState().Relay);
  b.eng->setStreamHandler("relay", [&](const std::string& peer, const Msg& open, std::shared_ptr<Stream> s) {
    relayed.offer(peer + " to " + open.To);
    s->close();
  });
  EXPECT_TRUE(b.eng->myState().Relay);  // announced only while relay streams are served
  ASSERT_TRUE(a.eng->dialTCP(b.addr(), b.id->id(), std::chrono::seconds(3)));
  auto l = a.eng->link(b.id->id());
  ASSERT_TRUE(l);
  auto send = [&](const Msg& m) {
    auto s = l->open(std::chrono::seconds(20));
    EXPECT_TRUE(s);
    s.value()->setDeadline(Clock::now() + kPatience);
    EXPECT_TRUE(writeMsg(*s.value(), m));
    return std::move(s.value());
  };
  // "ping" gets one "pong".
  auto ping = send(openMsg("ping"));
  auto pong = readMsg(*ping);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->T, "pong");
  // An unknown kind, a first message that is not "open", and "relayed"
  // (no handler here) are closed without an answer.
  Msg notOpen;
  notOpen.T = "index";
  for (const Msg& m : {openMsg("frobnicate"), notOpen, openMsg("relayed")}) {
    auto s = send(m);
    auto r = readMsg(*s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrEOF)) << r.error().message();
  }
  // A registered kind reaches its handler with the opening message.
  Msg relay = openMsg("relay");
  relay.To = "cccccccccccccccc";
  auto s = send(relay);
  auto got = relayed.wait(kPatience);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a.id->id() + " to cccccccccccccccc");
  b.eng->setStreamHandler("relay", {});
  EXPECT_FALSE(b.eng->myState().Relay);
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::string frameHeader(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

// Whether the other end of `s` ends it within `wait` (a refused stream)
// rather than leaving it open.
bool endedByPeer(Stream& s, Duration wait) {
  s.setReadDeadline(Clock::now() + wait);
  uint8_t b;
  auto r = s.read(std::span<uint8_t>(&b, 1));
  return !r && r.error().is(kErrEOF);
}

// A linked computer that turns hostile: what its streams can make the
// other computer hold is bounded, and the link keeps serving.
TEST(EngineLinks, AHostilePeersStreamsCostBoundedMemoryAndThreads) {
  if (!testing::allocMeterWorks()) GTEST_SKIP() << "the allocation meter is not active";
  Node a(1, "Anna"), b(2, "Bea");
  a.start();
  b.start();
  account({&a, &b});
  ASSERT_TRUE(a.eng->dialTCP(b.addr(), b.id->id(), std::chrono::seconds(3)));
  auto l = a.eng->link(b.id->id());
  ASSERT_TRUE(l);
  ASSERT_TRUE(b.waitFor([&] { return b.eng->link(a.id->id()) != nullptr; }));
  LogCapture log;
  auto open = [&] {
    auto s = l->open(std::chrono::seconds(20));
    EXPECT_TRUE(s);
    return std::move(s.value());
  };

  // 16 opening messages announcing 64 MiB each: refused on the length.
  {
    const int64_t before = testing::resetAllocPeak();
    std::vector<std::unique_ptr<Stream>> held;
    for (int i = 0; i < 16; ++i) {
      held.push_back(open());
      ASSERT_TRUE(held.back()->write(asBytes(frameHeader(kMaxMsgSize) + "[{},{},")));
    }
    for (auto& s : held) EXPECT_TRUE(endedByPeer(*s, std::chrono::seconds(10)));
    EXPECT_LT(testing::allocPeak() - before, 16 << 20);
  }

  // 100 streams that never send their opening message: 16 wait for it,
  // each on a thread; the rest are closed at once.
  const size_t threadsBefore = threadCount();
  {
    std::vector<std::unique_ptr<Stream>> held;
    for (int i = 0; i < 100; ++i) held.push_back(open());
    ASSERT_TRUE(b.waitFor([&] { return log.count("refusing new streams: 16 running") == 1; }));
    EXPECT_LE(threadCount(), threadsBefore + 16 + 2);
    // The refused ones are ended by the other computer; the 16 wait.
    auto ended = [&] {
      int n = 0;
      for (auto& s : held) n += endedByPeer(*s, std::chrono::milliseconds(1));
      return n;
    };
    EXPECT_TRUE(b.waitFor([&] { return ended() == 84; })) << ended();
    EXPECT_EQ(log.count("refusing new streams"), 1);
  }
  // Closing them ends their threads.
  ASSERT_TRUE(b.waitFor([&] { return threadCount() <= threadsBefore + 2; }));

  // "sync" streams: 8 plus one per folder synced here (none) are served.
  {
    std::vector<std::unique_ptr<Stream>> held;
    for (int i = 0; i < 12; ++i) {
      held.push_back(open());
      ASSERT_TRUE(writeMsg(*held.back(), openMsg("sync")));
    }
    int served = 0, refused = 0;
    for (auto& s : held) {
      Msg req;
      req.T = "index";
      req.F = "nope";
      s->setDeadline(Clock::now() + std::chrono::seconds(10));
      (void)writeMsg(*s, req);
      auto r = readMsg(*s);
      if (r && r->Err == "unknown folder") ++served;
      if (!r && r.error().is(kErrEOF)) ++refused;
    }
    EXPECT_EQ(served, 8);
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(log.count("refusing \"sync\" streams: 8 running"), 1);
  }

  // The link still serves a well-behaved peer.
  EXPECT_TRUE(LinkTable::pingLink(*l, std::chrono::seconds(20)));
  EXPECT_TRUE(a.eng->link(b.id->id()));
}

using testing::SilentLink;

TEST(EngineLinks, ChoosingBetweenTwoLinksToOnePeer) {
  LogCapture log;
  Node a(1, "Anna"), b(2, "Bea");
  a.start();
  b.start();
  account({&a, &b});
  const std::string peer = b.id->id();

  // A live link loses to an old one with a smaller ID, unless the old one
  // does not answer a ping within 3 s.
  auto dead =
      std::make_shared<SilentLink>(peer, "0000000000000000", Path{Path::Kind::lan, "", "10.0.0.2:1", Path::Net::tcp});
  a.eng->addLink(dead);
  EXPECT_EQ(a.eng->link(peer), dead);
  ASSERT_TRUE(a.eng->dialTCP(b.addr(), peer, std::chrono::seconds(3)));
  EXPECT_TRUE(dead->done().fired());
  EXPECT_EQ(log.count("old link to Bea did not answer; replacing it"), 1);
  auto live = a.eng->link(peer);
  ASSERT_TRUE(live);
  EXPECT_NE(live->id(), dead->id());

  // A relayed link does not replace a LAN link that answers.
  auto relayed = std::make_shared<SilentLink>(peer, "0000000000000000",
                                              Path{Path::Kind::relay, "cccccccccccccccc", "", Path::Net::relay});
  a.eng->addLink(relayed);
  EXPECT_TRUE(relayed->done().wait(kPatience));  // retired after a grace
  EXPECT_EQ(a.eng->link(peer), live);

  // A LAN link always replaces a relayed one.
  Node c(3, "Cleo");
  c.start();
  account({&a, &b, &c});
  auto viaRelay =
      std::make_shared<SilentLink>(c.id->id(), "0000000000000000", Path{Path::Kind::relay, peer, "", Path::Net::relay});
  a.eng->addLink(viaRelay);
  EXPECT_EQ(a.status(c.id->id()).Text, "Connected through Bea");
  EXPECT_EQ(a.status(c.id->id()).Via, "Bea");
  EXPECT_EQ(a.status(c.id->id()).Route, "relay via " + peer);
  EXPECT_TRUE(a.eng->myState().Reach == std::vector<std::string>{peer});  // relayed peers are not reached
  ASSERT_TRUE(a.eng->dialTCP(c.addr(), c.id->id(), std::chrono::seconds(3)));
  EXPECT_TRUE(viaRelay->done().wait(kPatience));
  EXPECT_EQ(a.status(c.id->id()).Reach, DeviceState::lan);
}

TEST(EnginePeers, AnnouncementsAndWhatCountsAsAChange) {
  Node a(1, "Anna");
  const std::string peer = testing::seededIdentity(2)->id();
  std::atomic<int> looked{0};
  a.eng->setAnnounceHook([&](const std::string& p) { looked += p == peer; });
  PeerState st{"Bea", {{"f1", "Docs", "Documents", 1}, {"f2", "", "", 1}}, {}, true};
  a.eng->onPeerState(peer, st);
  EXPECT_EQ(a.eng->deviceName(peer), "Bea");
  int before = a.updates;
  st.Folders[0].Gen = 2;  // a new generation only: no notification, but a look
  a.eng->onPeerState(peer, st);
  EXPECT_EQ(a.updates, before);
  EXPECT_EQ(looked, 2);
  st.Folders[0].Label = "Papers";  // a renamed folder is a change
  a.eng->onPeerState(peer, st);
  EXPECT_EQ(a.updates, before + 1);
  // Over the limits: ignored whole.
  PeerState big{"Big", {}, {}, false};
  big.Folders.assign(501, FolderInfo{"x", "y", "", 1});
  a.eng->onPeerState(peer, big);
  EXPECT_EQ(a.eng->deviceName(peer), "Bea");
  EXPECT_EQ(looked, 3);
}

TEST(EnginePeers, DeviceCacheKeepsTheListAndAnnouncementsAcrossRestarts) {
  Node a(1, "Anna");
  Node b(2, "Bea");
  Device offline = b.device();
  offline.Online = true;
  offline.Platform = "linux-laptop";
  offline.LastSeen = 1700000000000;
  a.eng->setDevices({a.device(), offline});
  a.eng->onPeerState(b.id->id(), PeerState{"Bea's laptop", {{"0123456789abcdef", "Docs", "", 7}}, {}, true});
  a.eng->stop();

  auto text = readFile(a.eng->cachePath());
  ASSERT_TRUE(text);
  EXPECT_TRUE(hasPrefix(text.value(), "{\n \"devices\": [\n  {"));  // one space per level
  EXPECT_EQ(::access(a.eng->cachePath().c_str(), F_OK), 0);

  a.open();
  auto devs = a.eng->devices();
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].Name, "Anna");
  EXPECT_EQ(devs[1].Platform, "linux-laptop");
  EXPECT_FALSE(devs[1].Online);  // the mesh service says afresh who is online
  PeerStatus s = a.status(b.id->id());
  EXPECT_EQ(s.Reach, DeviceState::offline);
  EXPECT_EQ(s.LastSeen, 1700000000000);
  EXPECT_TRUE(a.eng->trust(b.id->id(), b.id->pub()));
}

TEST(EnginePeers, CacheEntriesThatCannotBeBelievedAreSkipped) {
  Node a(1, "Anna");
  Node b(2, "Bea");
  Device bad = b.device();
  bad.ID = "aaaaaaaaaaaaaaaa";  // does not derive from its key
  auto j = Json::object();
  j["devices"] =
      Json::array({parseJson(encodeDevices({a.device(), b.device(), bad})).value()[0],
                   parseJson(encodeDevices({b.device()})).value()[0], parseJson(encodeDevices({bad})).value()[0]});
  Json folders = Json::array();
  folders.push_back({{"id", "../config"}, {"label", "Evil"}, {"gen", 1}});
  folders.push_back({{"id", "good_id-1"}, {"label", "Fine"}, {"gen", 1}});
  j["states"] = {{b.id->id(), {{"name", "Bea"}, {"folders", folders}}},
                 {"aaaaaaaaaaaaaaaa", {{"name", "Ghost"}, {"folders", Json::array()}}}};
  ASSERT_TRUE(writeFileAtomic(a.dir.sub("peers.json"), j.dump()));
  a.open();
  auto devs = a.eng->devices();
  ASSERT_EQ(devs.size(), 2u);
  a.eng->saveCacheNow();  // writes back what was believed
  auto saved = parseJson(readFile(a.dir.sub("peers.json")).value()).value();
  EXPECT_EQ(saved["devices"].size(), 2u);
  ASSERT_TRUE(saved["states"].contains(b.id->id()));
  EXPECT_FALSE(saved["states"].contains("aaaaaaaaaaaaaaaa"));
  const Json& kept = saved["states"][b.id->id()]["folders"];
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["id"], "good_id-1");

  // A corrupt cache is an empty one, and a stop without changes leaves it.
  ASSERT_TRUE(writeFileAtomic(a.dir.sub("peers.json"), "{not json"));
  a.open();
  EXPECT_TRUE(a.eng->devices().empty());
  a.eng->stop();
  EXPECT_EQ(readFile(a.dir.sub("peers.json")).value(), "{not json");
}

TEST(EnginePeers, TrustFollowsTheListAndTheRemovedFlag) {
  Node a(1, "Anna"), b(2, "Bea");
  EXPECT_FALSE(a.eng->trust(b.id->id(), b.id->pub()));
  a.eng->setDevices({a.device(), b.device()});
  EXPECT_TRUE(a.eng->trust(b.id->id(), b.id->pub()));
  EXPECT_FALSE(a.eng->trust(a.id->id(), a.id->pub()));  // never itself
  EXPECT_FALSE(a.eng->trust(b.id->id(), a.id->pub()));  // another key
  a.eng->withConfig([](Config& c) {
    c.Removed = true;
    return 0;
  });
  EXPECT_FALSE(a.eng->trust(b.id->id(), b.id->pub()));
}

}  // namespace
}  // namespace qlm
