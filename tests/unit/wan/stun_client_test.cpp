// STUN transactions: the retry schedule on a virtual clock, the waiter
// table fed by hand, and whole queries against fake STUN servers on real
// loopback sockets with a reader thread standing in for the UDP loop.
#include "core/wan/stun_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/wan/fake_stun.h"

namespace qlm {
namespace {

using testing::ep;
using testing::FakeStunServer;
using testing::stunMessage;
using testing::StunReader;
using testing::xorMapped;
using Step = StunSchedule::Step;

// The schedule keeps state and is given the time on each call, so the test steps it through chosen
// instants without sleeping. A send step counts as made once it is returned: asking twice at 0 ms
// gives send, then wait.
TEST(StunSchedule, ThreeSendsFourHundredMillisecondsApartWithinTheDeadline) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    Clock::time_point deadline;
    // Times must not go backwards within a walk, because each call builds on the sends returned
    // before it.
    std::vector<std::pair<Duration, Step>> walk;  // at time t0 + first, expect second
  };
  // In the second case the late send at 950 ms restarts the gap. The third send is then due at
  // 1350 ms, so 1000 ms gives wait, where a fixed grid with a send at 800 ms would give send. The
  // last two cases ask at exactly the deadline, which already counts as past, even before the
  // first send.
  const Case cases[] = {
      {"no reply after the third wait",
       t0 + 10s,
       {{0ms, Step::send},
        {0ms, Step::wait},
        {399ms, Step::wait},
        {400ms, Step::send},
        {700ms, Step::wait},
        {800ms, Step::send},
        {1199ms, Step::wait},
        {1200ms, Step::noReply}}},
      {"a late caller sends at once", t0 + 10s, {{0ms, Step::send}, {950ms, Step::send}, {1000ms, Step::wait}}},
      {"the deadline during the second wait",
       t0 + 600ms,
       {{0ms, Step::send}, {400ms, Step::send}, {600ms, Step::deadline}}},
      {"a deadline already past", t0, {{0ms, Step::deadline}}},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh schedule, since the walk before it has used up sends.
    StunSchedule s(c.deadline);
    for (auto [at, want] : c.walk) {
      EXPECT_EQ(s.next(t0 + at).step, want) << c.name << " at " << at.count() / 1000000 << " ms";
    }
  }
  // The two calls below only use up sends. After the one at 400 ms the wait would run to 800 ms,
  // so the deadline cuts it to 600 ms.
  StunSchedule s(t0 + 600ms);
  s.next(t0);
  s.next(t0 + 400ms);
  EXPECT_EQ(s.next(t0 + 500ms).until, t0 + 600ms) << "a wait never runs past the deadline";
}

// A query whose send function answers by hand, straight into the table.
TEST(StunClient, TheFirstAnswerStaysAndOthersAreDroppedWithoutBlocking) {
  StunClient c;
  int sends = 0;
  // The replies arrive inside the send call, before stunQuery starts waiting, so the ID must be
  // registered before the request goes out.
  auto send = [&](std::span<const uint8_t> req, const Endpoint& to) -> Status {
    ++sends;
    EXPECT_EQ(to, ep("192.0.2.1:3478"));
    const StunTxID id = stunTxID(req);
    StunTxID other = id;
    // One flipped bit in the last of the 12 bytes is enough to make the ID a stranger to the
    // table.
    other[11] ^= 1;
    c.deliver(stunMessage(other, {{0x0020, xorMapped(ep("192.0.2.66:6"), other)}}), to);  // unknown ID
    c.deliver(stunMessage(id, {{0x0020, {0, 9}}}), to);                                   // no address: dropped
    c.deliver(stunMessage(id, {{0x0020, xorMapped(ep("203.0.113.7:40000"), id)}}), to);
    c.deliver(stunMessage(id, {{0x0020, xorMapped(ep("203.0.113.8:1"), id)}}), to);  // second answer
    // An answered query stays registered until stunQuery returns, so the second answer still finds
    // its entry and must not replace the first.
    EXPECT_EQ(c.pending(), 1u);
    return {};
  };
  auto got = c.stunQuery(Clock::now() + 5s, ep("192.0.2.1:3478"), send);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->text(), "203.0.113.7:40000");
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(c.pending(), 0u) << "the registration is removed";
}

TEST(StunClient, FailedSendsCountAsLostAndCloseEndsTheWait) {
  StunClient c;
  int sends = 0;
  // A send error does not end the query. All three sends are tried and the result is the same as
  // for a silent server.
  auto failing = [&](std::span<const uint8_t>, const Endpoint&) -> Status {
    ++sends;
    return Error("network is unreachable");
  };
  auto got = c.stunQuery(Clock::now() + 10s, ep("192.0.2.1:3478"), failing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "no STUN reply");
  EXPECT_EQ(sends, 3);

  // Waiting for a pending entry makes sure close hits a query that is already registered, not one
  // yet to start.
  std::thread closer([&] {
    while (c.pending() == 0) std::this_thread::sleep_for(1ms);
    c.close();
  });
  got = c.stunQuery(Clock::now() + 10s, ep("192.0.2.1:3478"), failing);
  // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // still joinable ends the process.
  closer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(kErrClosed)) << got.error().message();
  EXPECT_EQ(c.pending(), 0u);
  // Closing is permanent, so a later query is refused with the same error.
  EXPECT_TRUE(c.stunQuery(Clock::now() + 10s, ep("192.0.2.1:3478"), failing).error().is(kErrClosed));
}

TEST(StunClient, QueriesOverLoopbackEachGetTheirOwnServersAnswer) {
  StunReader r;
  FakeStunServer a("127.0.0.1", {.mapped = ep("203.0.113.7:40000")});
  FakeStunServer b("127.0.0.2", {.mapped = ep("[2001:db8::9]:41000"), .answerTwice = true, .answerUnknownID = true});
  FakeStunServer silent("127.0.0.3", {.silent = true});
  // With no mapped address set, this server reports the address the request came from.
  FakeStunServer echo("127.0.0.1", {});

  std::optional<Result<Endpoint>> fromA, fromB, fromSilent, fromEcho;
  {
    // The four queries share one client and one socket, and only the transaction IDs tell their
    // replies apart. Each thread writes its own result, and the jthreads join at the end of the
    // block, before any result is read.
    std::jthread ta([&] { fromA = r.client().stunQuery(Clock::now() + 5s, a.endpoint(), r.send()); });
    std::jthread tb([&] { fromB = r.client().stunQuery(Clock::now() + 5s, b.endpoint(), r.send()); });
    std::jthread ts([&] { fromSilent = r.client().stunQuery(Clock::now() + 5s, silent.endpoint(), r.send()); });
    std::jthread te([&] { fromEcho = r.client().stunQuery(Clock::now() + 5s, echo.endpoint(), r.send()); });
  }
  ASSERT_TRUE(fromA->ok()) << fromA->error().message();
  EXPECT_EQ((*fromA)->text(), "203.0.113.7:40000");
  ASSERT_TRUE(fromB->ok()) << fromB->error().message();
  EXPECT_EQ((*fromB)->text(), "[2001:db8::9]:41000") << "the first answer for the ID stays";
  ASSERT_TRUE(fromEcho->ok()) << fromEcho->error().message();
  EXPECT_EQ((*fromEcho)->text(), "127.0.0.1:" + std::to_string(r.port())) << "the socket's own address";
  ASSERT_FALSE(fromSilent->ok());
  EXPECT_EQ(fromSilent->error().message(), "no STUN reply");
  EXPECT_EQ(silent.requests(), 3);
  EXPECT_EQ(a.requests(), 1);
  EXPECT_EQ(r.client().pending(), 0u);

  // The reader went on past the extra answers: all three of b's reached it.
  for (int i = 0; i < 200 && r.delivered() < 5; ++i) std::this_thread::sleep_for(5ms);
  // One reply from a, three from b (the answer, its repeat and the unknown ID), one from echo and
  // none from silent.
  EXPECT_EQ(r.delivered(), 5);
}

TEST(StunClient, TheDeadlineEndsAQueryWithItsError) {
  StunReader r;
  FakeStunServer silent("127.0.0.3", {.silent = true});
  // Sends fall at 0 and 400 ms. The third would be due at 800 ms, after the 600 ms deadline, so
  // the query ends with a timeout and not with "no STUN reply".
  auto got = r.client().stunQuery(Clock::now() + 600ms, silent.endpoint(), r.send());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(kErrTimeout)) << got.error().message();
  EXPECT_LT(silent.requests(), 3) << "the deadline came before the third send";
  EXPECT_EQ(r.client().pending(), 0u);
}

}  // namespace
}  // namespace qlm
