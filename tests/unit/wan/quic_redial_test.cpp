// Re-dialling the last QUIC address: when it is due, what it dials, and a
// failed dial that counts because a direct link appeared meanwhile.
#include "core/wan/quic_redial.h"

#include <gtest/gtest.h>

#include "core/base/error.h"

namespace qlm {
namespace {

using std::chrono::minutes;

// Drives QuicRedialDialer through hooks alone, so no packet is sent. The lastQUIC hook supplies
// the recorded address and when its link ended, linkRank tells what link exists now, and dial
// stands for the real QUIC dial. The first test asks due() whether a re-dial is wanted; the second
// calls dial() and checks how the hook's result and the rank together make the answer.
TEST(QuicRedial, DueOnlyForARecentQuicAddressWithoutARelay) {
  const Clock::time_point now = Clock::now();
  const struct {
    const char* name;
    std::string addr;
    Clock::time_point ended;
    int rank;
    bool forceRelayOnly;
    bool due;
  } cases[] = {
      {"ended 14 min ago", "203.0.113.7:47782", now - minutes(14), 0, false, true},
      {"ended 16 min ago", "203.0.113.7:47782", now - minutes(16), 0, false, false},
      {"never ended", "203.0.113.7:47782", Clock::time_point{}, 0, false, false},
      {"no address", "", now - minutes(1), 0, false, false},
      {"not an address", "host.example:47782", now - minutes(1), 0, false, false},
      {"relayed link", "203.0.113.7:47782", now - minutes(1), 2, false, false},
      {"relay only", "[2001:db8::7]:47782", now - minutes(1), 0, true, false},
      {"IPv6", "[2001:db8::7]:47782", now - minutes(1), 0, false, true},
  };
  // A new dialer for each case, as its hooks refer to that case's row and the relay-only setting
  // is given at construction.
  for (const auto& c : cases) {
    QuicRedialDialer::Hooks h;
    h.lastQUIC = [&](const std::string&) { return std::make_pair(c.addr, c.ended); };
    h.linkRank = [&](const std::string&) { return c.rank; };
    h.dial = [](const Endpoint&, const std::string&, Clock::time_point) { return okStatus(); };
    QuicRedialDialer d(h, c.forceRelayOnly);
    EXPECT_EQ(d.due(Device{.ID = "bbbb"}, now), c.due) << c.name;
  }
}

TEST(QuicRedial, DialsTheRecordedAddressAndCountsALinkMadeMeanwhile) {
  std::string dialled;
  int rank = 0;
  // The dial hook returns this failure in all three calls below. The hooks read rank by reference,
  // so changing it between calls is what changes the answer.
  Status outcome = Error("timeout: no recent network activity");
  QuicRedialDialer::Hooks h;
  h.lastQUIC = [](const std::string&) {
    // An IPv4 address recorded in IPv6 form is dialled as plain IPv4.
    return std::make_pair(std::string("[::ffff:198.18.0.20]:40000"), Clock::now());
  };
  h.linkRank = [&](const std::string&) { return rank; };
  h.dial = [&](const Endpoint& to, const std::string& id, Clock::time_point) {
    dialled = id + " " + to.text();
    return outcome;
  };
  QuicRedialDialer d(h, false);
  EXPECT_FALSE(d.dial(Device{.ID = "bbbb"}, Clock::now()).ok());
  EXPECT_EQ(dialled, "bbbb 198.18.0.20:40000");
  rank = 3;  // the peer linked to us while our dial failed
  EXPECT_TRUE(d.dial(Device{.ID = "bbbb"}, Clock::now()).ok());
  rank = 2;  // a relayed link is not the direct one wanted
  EXPECT_FALSE(d.dial(Device{.ID = "bbbb"}, Clock::now()).ok());
}

}  // namespace
}  // namespace qlm
