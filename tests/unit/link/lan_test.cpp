// LAN discovery without a network: the beacon format and filters, the dial
// rule on a virtual clock, and the receiver and listener of a LanNet on
// loopback with beacons off (datagrams are handed in directly).
#include "core/link/lan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/link/lan_beacon.h"

namespace qlm {
namespace {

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
    h.serve = [](std::unique_ptr<FdStream>) {};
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
  h.serve = [](std::unique_ptr<FdStream>) {};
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

}  // namespace
}  // namespace qlm
