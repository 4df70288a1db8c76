// Sorting the datagrams of the shared socket: QUIC by the first byte or,
// for a peer that greases the fixed bit, by a connection ID this side
// issued; STUN by size, first byte and cookie; the rest to the probe route.
#include "core/wan/demux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm {
namespace {

// Checks how a datagram is classified from its bytes alone and where handlePacket then sends it.
// Two builders make the inputs: datagram fills everything after the first byte with one value, and
// stunLike puts a cookie at bytes 4 to 7 of a zeroed buffer. The tables probe both sides of each
// limit, and the last test records which route was called.
std::vector<uint8_t> datagram(uint8_t first, size_t size, uint8_t fill = 0x5a) {
  std::vector<uint8_t> d(size, fill);
  if (size > 0) d[0] = first;
  return d;
}

std::vector<uint8_t> stunLike(size_t size, std::array<uint8_t, 4> cookie = {0x21, 0x12, 0xa4, 0x42},
                              uint8_t first = 0x01) {
  std::vector<uint8_t> d(size, 0);
  if (size > 0) d[0] = first;
  // The second bound lets sizes below 8 hold a cut-off cookie: size 5 gets its first byte and
  // nothing more.
  for (size_t i = 0; i < 4 && 4 + i < size; ++i) d[4 + i] = cookie[i];
  return d;
}

TEST(Demux, QuicByFirstByteOrByAnIssuedConnectionID) {
  // Sixteen bytes of datagram's default fill, so whatever follows the first byte reads as an
  // issued ID unless a case passes another fill.
  const std::vector<uint8_t> issued(16, 0x5a);
  // The length comes from cid, so it must not exceed the 16 bytes of issued.
  auto known = [&](std::span<const uint8_t> cid) { return std::equal(cid.begin(), cid.end(), issued.begin()); };
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    bool quic;
  };
  // 0x80 and 0x40 are the bits that mark QUIC at once. 0x01 and 0x3f have neither, so the ID
  // decides, and it needs 1 + 16 = 17 bytes.
  const Case cases[] = {
      {"long header", datagram(0xc3, 1200), true},
      {"short header", datagram(0x41, 40), true},
      {"long header bit alone", datagram(0x80, 30), true},
      {"greased short header, issued CID", datagram(0x01, 40), true},
      {"greased, exactly 17 bytes", datagram(0x3f, 17), true},
      {"greased, 16 bytes: no room for the CID", datagram(0x01, 16), false},
      {"greased, unknown CID", datagram(0x01, 40, 0x77), false},
      {"STUN response", stunLike(32), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isQuicDatagram(c.d, known), c.quic) << c.name;
  EXPECT_TRUE(isQuicDatagram(datagram(0x40, 5), nullptr)) << "no CID table: the bits alone";
  EXPECT_FALSE(isQuicDatagram(datagram(0x01, 40), nullptr)) << "no CID table: nothing is known";
}

TEST(Demux, StunBySizeFirstByteAndCookie) {
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    bool stun;
  };
  // A STUN header is 20 bytes, hence the 19 and 20 cases. First bytes stop at 63 because 64 is
  // 0x40, QUIC's fixed bit.
  const Case cases[] = {
      {"binding response", stunLike(32), true},
      {"header alone", stunLike(20), true},
      {"first byte 63", stunLike(20, {0x21, 0x12, 0xa4, 0x42}, 63), true},
      {"first byte 64", stunLike(20, {0x21, 0x12, 0xa4, 0x42}, 64), false},
      {"19 bytes", stunLike(19), false},
      {"wrong cookie", stunLike(32, {0x21, 0x12, 0xa4, 0x43}), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isStunDatagram(c.d), c.stun) << c.name;
}

TEST(Demux, NonQuicDatagramsGoToStunOrToTheProbeRoute) {
  std::vector<std::string> seen;
  PacketRoutes routes;
  routes.stun = [&](std::span<const uint8_t> d, const Endpoint& from) {
    seen.push_back("stun " + std::to_string(d.size()) + " " + from.text());
  };
  routes.probe = [&](std::span<const uint8_t> d, const Endpoint&) {
    seen.push_back("probe " + std::to_string(d.size()));
  };
  const Endpoint from = *parseEndpoint("192.0.2.1:3478");
  handlePacket(stunLike(32), from, routes);
  handlePacket(stunLike(19), from, routes);                            // too short for STUN
  handlePacket(stunLike(46, {0x21, 0x12, 0xa4, 0x00}), from, routes);  // not the cookie
  // Read straight after the calls, so handlePacket has to run the routes before it returns.
  EXPECT_EQ(seen, (std::vector<std::string>{"stun 32 192.0.2.1:3478", "probe 19", "probe 46"}));

  PacketRoutes none;  // no routes yet: everything is dropped
  // One datagram for each route, so both are tried while unset.
  handlePacket(stunLike(32), from, none);
  handlePacket(stunLike(5), from, none);
}

}  // namespace
}  // namespace qlm
