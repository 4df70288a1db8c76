// The multiplexer's protocol state on a virtual clock: what goes on the
// wire for each local action and each frame from the peer, and the three
// time-outs, without sockets or threads.
#include "core/link/mux_state.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

// The expected grants below are built from these two: a stream starts with 256 KiB and its opening
// or acknowledging frame adds 7.75 MiB, to make 8 MiB.
constexpr uint32_t kInit = 256 * 1024;
constexpr uint32_t kMax = 8 * 1024 * 1024;

// Cuts output into headers of 12 bytes. This works because MuxState queues no payload bytes in its
// output; leftover bytes shorter than a header are ignored.
std::vector<MuxHeader> frames(const Bytes& out) {
  std::vector<MuxHeader> v;
  for (size_t i = 0; i + kMuxHeaderSize <= out.size(); i += kMuxHeaderSize) {
    v.push_back(decodeMuxHeader(std::span<const uint8_t, kMuxHeaderSize>(out.data() + i, kMuxHeaderSize)));
  }
  return v;
}

constexpr auto hdr = muxHeader;

struct MuxStateTest : ::testing::Test {
  // Declared before the two states because they are constructed from it. The real clock is read
  // here once; afterwards time moves only through the values that the tests pass in.
  Clock::time_point t0 = Clock::now();
  MuxState client{MuxRole::Client, {}, t0};
  MuxState server{MuxRole::Server, {}, t0};

  // Passes every queued frame of `from` to `to` (data frames carry no
  // payload here).
  void deliver(MuxState& from, MuxState& to, Clock::time_point now) {
    // takeOutput empties the queue of the sender, so a second delivery passes on just what was
    // queued since.
    for (const MuxHeader& h : frames(from.takeOutput())) ASSERT_TRUE(to.onHeader(h, now));
  }
};

TEST_F(MuxStateTest, OpenGrantsTheWholeWindowAndAcceptAcknowledges) {
  auto a = client.open(t0);
  auto b = client.open(t0);
  ASSERT_TRUE(a && b);
  // Client streams take odd numbers and go up in steps of two.
  EXPECT_EQ(a.value(), 1u);
  EXPECT_EQ(b.value(), 3u);
  auto out = frames(client.takeOutput());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], hdr(kMuxWindowUpdate, kMuxSyn, 1, kMax - kInit));
  // Checks the byte layout itself: version 0, type 1, then flags 0x0001 in two bytes, stream 1 in
  // four and the grant 0x007C0000 in four, highest byte first.
  EXPECT_EQ(encodeMuxHeader(out[0]), (std::array<uint8_t, 12>{0, 1, 0, 1, 0, 0, 0, 1, 0, 0x7c, 0, 0}));

  for (const MuxHeader& h : out) ASSERT_TRUE(server.onHeader(h, t0));
  auto id = server.accept();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  auto ack = frames(server.takeOutput());
  // Two streams were opened but one was accepted, so there is a single acknowledgement: accept
  // queues it, the SYN alone does not.
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0], hdr(kMuxWindowUpdate, kMuxAck, 1, kMax - kInit));
  // The server opens even-numbered streams.
  EXPECT_EQ(server.open(t0).value(), 2u);
}

TEST_F(MuxStateTest, SenderMayUseTheInitialWindowBeforeTheAcknowledgement) {
  uint32_t id = client.open(t0).value();
  EXPECT_EQ(client.reserveSend(id, kMax).value(), kInit);
  // A used-up window gives zero, not an error, so the caller can tell waiting from failure.
  EXPECT_EQ(client.reserveSend(id, 1).value(), 0u);
  deliver(client, server, t0);
  server.accept();
  deliver(server, client, t0);
  // The acknowledgement adds its grant to the window that is already spent, so 7.75 MiB can be
  // sent, not 8.
  EXPECT_EQ(client.reserveSend(id, kMax).value(), kMax - kInit);
}

TEST_F(MuxStateTest, ReceiverGrantsMoreOnlyAfterHalfTheWindowWasRead) {
  uint32_t id = client.open(t0).value();
  deliver(client, server, t0);
  server.accept();
  // Discards the acknowledgement, so that output seen from here on can only come from grants.
  server.takeOutput();
  // The peer sends 6 MiB; nothing is read yet, so nothing is granted.
  for (int i = 0; i < 6; ++i) {
    // A data frame comes in two steps: onHeader checks it against the window and says whether to
    // keep it, then onPayload hands over the bytes.
    auto p = server.onHeader(hdr(kMuxData, 0, id, 1 << 20), t0);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->keep);
    // The chunk's number fills its bytes, which lets the reads below check the order.
    server.onPayload(id, MuxChunk(Bytes(1 << 20, uint8_t(i))));
  }
  EXPECT_FALSE(server.hasOutput());
  std::vector<uint8_t> buf(1 << 20);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(server.read(id, buf).value(), buf.size());
    EXPECT_EQ(buf[0], uint8_t(i));
    EXPECT_FALSE(server.hasOutput()) << "granted after " << i + 1 << " MiB";
  }
  // A frame whose payload is still being read counts as received: reading
  // it must not make the room look larger than it is.
  auto pending = server.onHeader(hdr(kMuxData, 0, id, 1 << 20), t0);
  // At this point 7 MiB count as received and 3 MiB as read.
  ASSERT_TRUE(pending && pending->keep);
  EXPECT_FALSE(server.hasOutput());
  server.onPayload(id, MuxChunk(Bytes(1 << 20, 6)));
  ASSERT_EQ(server.read(id, buf).value(), buf.size());  // 4 MiB read: half the maximum
  auto out = frames(server.takeOutput());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], hdr(kMuxWindowUpdate, 0, id, 4u << 20));
  // More data than the window allows ends the session with a protocol error.
  auto over = server.onHeader(hdr(kMuxData, 0, id, (5u << 20) + 1), t0);
  // The sender had 8 MiB, used 7 and was granted 4 more, which leaves room for 5 MiB. The header
  // above announces one byte more than that and is refused before any payload arrives.
  EXPECT_FALSE(over);
  EXPECT_TRUE(server.ended());
  EXPECT_EQ(frames(server.takeOutput()).back(), hdr(kMuxGoAway, 0, 0, kGoAwayProtocolError));
}

TEST_F(MuxStateTest, HalfCloseDeliversBufferedDataThenTheEnd) {
  uint32_t id = client.open(t0).value();
  deliver(client, server, t0);
  server.accept();
  ASSERT_TRUE(server.onHeader(hdr(kMuxData, kMuxFin, id, 3), t0)->keep);
  uint8_t buf[8];
  // The end is already known, but three announced bytes are outstanding. Reading gives zero bytes
  // without an error, so the end cannot overtake the data.
  EXPECT_EQ(server.read(id, buf).value(), 0u);  // the payload is still on its way
  server.onPayload(id, MuxChunk(Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(server.read(id, buf).value(), 3u);
  // The end is reported once the buffered bytes have been read out.
  EXPECT_TRUE(server.read(id, buf).error().is(kErrEOF));
  // The other direction stays open until this side half-closes too.
  EXPECT_TRUE(server.writable(id));
  server.closeWrite(id, t0);
  EXPECT_EQ(frames(server.takeOutput()).back(), hdr(kMuxWindowUpdate, kMuxFin, id, 0));
  EXPECT_FALSE(server.writable(id));
  server.release(id);
  // Both directions are closed and the user has let go of the stream, so its entry can disappear.
  EXPECT_EQ(server.streamCount(), 0u);
}

TEST_F(MuxStateTest, ResetFailsBothDirections) {
  uint32_t id = client.open(t0).value();
  deliver(client, server, t0);
  server.accept();
  ASSERT_TRUE(client.onHeader(hdr(kMuxWindowUpdate, kMuxRst, id, 0), t0));
  uint8_t buf[1];
  EXPECT_TRUE(client.read(id, buf).error().is(kErrStreamReset));
  EXPECT_TRUE(client.reserveSend(id, 1).error().is(kErrStreamReset));
  // Data still in flight after the reset is dropped, not buffered.
  auto p = client.onHeader(hdr(kMuxData, 0, id, 10), t0);
  // The header is accepted because the peer may have sent the data before it knew of the reset.
  // keep being false tells the caller not to hand the payload on.
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->keep);
  EXPECT_FALSE(client.ended());
}

TEST_F(MuxStateTest, PingsAreAnsweredWithTheirValue) {
  ASSERT_TRUE(server.onHeader(hdr(kMuxPing, kMuxSyn, 0, 0xdeadbeef), t0));
  EXPECT_EQ(frames(server.takeOutput()), std::vector<MuxHeader>{hdr(kMuxPing, kMuxAck, 0, 0xdeadbeef)});
  // The returned value identifies this ping, and pingAnswered turns true when a ping frame with
  // the ACK flag brings it back.
  uint32_t v = client.ping(t0);
  EXPECT_FALSE(client.pingAnswered(v));
  deliver(client, server, t0);
  deliver(server, client, t0);
  EXPECT_TRUE(client.pingAnswered(v));
}

TEST_F(MuxStateTest, GoAwayEndsTheSession) {
  struct Case {
    uint32_t code;
    const char* err;  // nullptr: a normal end
  };
  const Case cases[] = {
      {kGoAwayNormal, nullptr},
      {kGoAwayProtocolError, "the peer ended the link: protocol error"},
      {kGoAwayInternalError, "the peer ended the link: internal error"},
  };
  for (const Case& c : cases) {
    // A new state for each code, because an ended session does not start again.
    MuxState s(MuxRole::Client, {}, t0);
    uint32_t id = s.open(t0).value();
    // Even a normal go-away makes onHeader fail, since nothing more is to be read. endError is
    // what separates a normal end from a broken one.
    EXPECT_FALSE(s.onHeader(hdr(kMuxGoAway, 0, 0, c.code), t0));
    EXPECT_TRUE(s.ended());
    if (c.err) {
      ASSERT_TRUE(s.endError());
      EXPECT_EQ(s.endError()->message(), c.err);
    } else {
      EXPECT_FALSE(s.endError());
    }
    uint8_t buf[1];
    // Streams that were open fail along with the session.
    EXPECT_FALSE(s.read(id, buf));
    EXPECT_FALSE(s.open(t0));
  }
}

TEST_F(MuxStateTest, UnknownVersionOrTypeEndsTheSessionWithAProtocolError) {
  MuxHeader badVersion = hdr(kMuxPing, kMuxSyn, 0, 1);
  badVersion.version = 1;
  // The first header has a known type and a wrong version, the other two a right version and
  // unknown types.
  const MuxHeader cases[] = {badVersion, hdr(4, 0, 1, 0), hdr(0xff, 0, 0, 0)};
  for (const MuxHeader& h : cases) {
    MuxState s(MuxRole::Server, {}, t0);
    EXPECT_FALSE(s.onHeader(h, t0));
    EXPECT_TRUE(s.ended());
    ASSERT_TRUE(s.endError());
    // Comparing the whole output shows that the go-away is the one frame sent, with no ping answer
    // or reset beside it.
    EXPECT_EQ(frames(s.takeOutput()), std::vector<MuxHeader>{hdr(kMuxGoAway, 0, 0, kGoAwayProtocolError)});
  }
}

TEST_F(MuxStateTest, StreamsOpenedWithAWrongNumberAreProtocolErrors) {
  // The client opens odd streams: an even SYN from it is refused, as is a
  // stream opened twice and stream 0.
  const std::vector<std::vector<MuxHeader>> cases = {
      {hdr(kMuxWindowUpdate, kMuxSyn, 2, 0)},
      {hdr(kMuxWindowUpdate, kMuxSyn, 0, 0)},
      {hdr(kMuxWindowUpdate, kMuxSyn, 5, 0), hdr(kMuxData, kMuxSyn, 5, 0)},
  };
  for (const auto& seq : cases) {
    MuxState s(MuxRole::Server, {}, t0);
    bool ok = true;
    // Stops feeding frames after the first refusal. In the last sequence the open of stream 5 is
    // well formed and its repetition on a data frame is the breach.
    for (const MuxHeader& h : seq) ok = ok && s.onHeader(h, t0).ok();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(s.ended());
  }
}

TEST_F(MuxStateTest, FullAcceptBacklogResetsNewStreams) {
  // i from 0 to 255 gives the streams 1 to 511, which fill the backlog of 256 that nobody has
  // accepted yet.
  for (uint32_t i = 0; i < 256; ++i) ASSERT_TRUE(server.onHeader(hdr(kMuxWindowUpdate, kMuxSyn, 2 * i + 1, 0), t0));
  EXPECT_FALSE(server.hasOutput());
  ASSERT_TRUE(server.onHeader(hdr(kMuxWindowUpdate, kMuxSyn, 513, 0), t0));
  EXPECT_EQ(frames(server.takeOutput()), std::vector<MuxHeader>{hdr(kMuxWindowUpdate, kMuxRst, 513, 0)});
  EXPECT_FALSE(server.ended());
  // Accepting one stream frees one place, so the next open is queued without a reset.
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.onHeader(hdr(kMuxWindowUpdate, kMuxSyn, 515, 0), t0));
  // The output holds the acknowledgement of the accepted stream, so the loop tests the flag
  // instead of expecting silence.
  for (const MuxHeader& h : frames(server.takeOutput())) EXPECT_EQ(h.flags & kMuxRst, 0);
}

TEST_F(MuxStateTest, StreamsThePeerHoldsAreBoundedAndTheEpisodeIsReportedOnce) {
  MuxConfig cfg;
  cfg.maxPeerStreams = 4;
  MuxState st(MuxRole::Server, cfg, t0);
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(st.onHeader(hdr(kMuxWindowUpdate, kMuxSyn, 2 * i + 1, 0), t0));
    // Accepting each stream keeps the backlog empty, so the refusals below come from the bound on
    // held streams and not from a full backlog.
    ASSERT_TRUE(st.accept());
  }
  (void)st.takeOutput();
  EXPECT_FALSE(st.takeRefusalNotice());
  // Accepted streams still count: the fifth and sixth are reset, and the
  // episode is reported once.
  ASSERT_TRUE(st.onHeader(hdr(kMuxWindowUpdate, kMuxSyn, 9, 0), t0));
  ASSERT_TRUE(st.onHeader(hdr(kMuxWindowUpdate, kMuxSyn, 11, 0), t0));
  EXPECT_EQ(frames(st.takeOutput()),
            (std::vector<MuxHeader>{hdr(kMuxWindowUpdate, kMuxRst, 9, 0), hdr(kMuxWindowUpdate, kMuxRst, 11, 0)}));
  // Taking the notice clears it; the second call finds nothing although two opens were refused.
  EXPECT_EQ(st.takeRefusalNotice(), std::optional<size_t>(4));
  EXPECT_FALSE(st.takeRefusalNotice());
  EXPECT_EQ(st.peerStreamCount(), 4u);
  // Streams that are gone make room again, and a later episode is new.
  for (uint32_t id : {1u, 3u, 5u}) {
    ASSERT_TRUE(st.onHeader(hdr(kMuxWindowUpdate, kMuxRst, id, 0), t0));
    // The peer's reset ends the stream, and the release says that the local user is done with it
    // as well. After both the stream no longer counts.
    st.release(id);
  }
  EXPECT_EQ(st.peerStreamCount(), 1u);
  // One stream is still held, so 13, 15 and 17 bring the count back to 4 and 19 is refused.
  for (uint32_t id : {13u, 15u, 17u, 19u}) ASSERT_TRUE(st.onHeader(hdr(kMuxWindowUpdate, kMuxSyn, id, 0), t0));
  EXPECT_EQ(frames(st.takeOutput()), std::vector<MuxHeader>{hdr(kMuxWindowUpdate, kMuxRst, 19, 0)});
  EXPECT_EQ(st.takeRefusalNotice(), std::optional<size_t>(4));
}

TEST_F(MuxStateTest, UnsentAnswersAndGrantsAreCoalesced) {
  // A peer pinging without reading: only the newest answers wait.
  for (uint32_t v = 0; v < 100000; ++v) ASSERT_TRUE(server.onHeader(hdr(kMuxPing, kMuxSyn, 0, v), t0));
  // Nothing has been taken yet, so this is the memory that 100,000 pings cost: a fixed number of
  // answers of 12 bytes.
  EXPECT_LE(server.pendingOutput(), kMaxPendingPingAnswers * kMuxHeaderSize);
  std::vector<MuxHeader> want;
  // The survivors are the last values, still in the order in which they were asked.
  for (uint32_t v = 100000 - kMaxPendingPingAnswers; v < 100000; ++v) want.push_back(hdr(kMuxPing, kMuxAck, 0, v));
  EXPECT_EQ(frames(server.takeOutput()), want);
  // Grants for one stream add up into one window update.
  ASSERT_TRUE(server.onHeader(hdr(kMuxWindowUpdate, kMuxSyn, 1, kMax - kInit), t0));
  ASSERT_TRUE(server.accept());
  (void)server.takeOutput();
  std::vector<uint8_t> buf(kMax);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) {
      // Eight frames of 1 MiB use up the whole window in every round. The next round is accepted
      // because a grant counts as soon as it is queued, even though the peer has not been sent it.
      auto p = server.onHeader(hdr(kMuxData, 0, 1, 1 << 20), t0);
      ASSERT_TRUE(p);
      server.onPayload(1, std::move(p.value().chunk));
    }
    ASSERT_TRUE(server.read(1, buf));
  }
  // Three reads of 8 MiB add up to a grant of 24 MiB in a single frame.
  EXPECT_EQ(frames(server.takeOutput()), std::vector<MuxHeader>{hdr(kMuxWindowUpdate, 0, 1, 3 * kMax)});
}

TEST_F(MuxStateTest, ControlFramesPilingUpUnsentEndTheSessionAsABreach) {
  MuxConfig cfg;
  cfg.maxPeerStreams = 0;  // every open is reset
  MuxState st(MuxRole::Server, cfg, t0);
  uint32_t id = 1;
  Status last;
  // Stream numbers go up by two, so the bound is doubled. With N headers fitting into the backlog
  // the loop can run N + 4 times, enough to go past it.
  for (; id < 2 * (kMaxControlBacklog / kMuxHeaderSize) + 9; id += 2) {
    auto r = st.onHeader(hdr(kMuxWindowUpdate, kMuxSyn, id, 0), t0);
    if (!r) {
      last = r.error();
      break;
    }
  }
  // last receives an error when an open is refused, so this also catches a loop that ran to its
  // end without a refusal.
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "the peer does not read its control frames");
  EXPECT_TRUE(st.ended());
  Bytes out = st.takeOutput();
  // The slack of two headers leaves room for the go-away, which must still be queued when the
  // backlog is already full.
  EXPECT_LE(out.size(), kMaxControlBacklog + 2 * kMuxHeaderSize);
  EXPECT_EQ(frames(out).back(), hdr(kMuxGoAway, 0, 0, kGoAwayProtocolError));
}

TEST_F(MuxStateTest, OpensWaitWhileTheBacklogAwaitsAcknowledgement) {
  // The client stops at the same 256 that the other side's backlog holds, so its opens are not
  // reset for want of room.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(client.open(t0));
  EXPECT_FALSE(client.canOpen());
  // An acknowledgement frees a place even when it grants no window.
  ASSERT_TRUE(client.onHeader(hdr(kMuxWindowUpdate, kMuxAck, 1, 0), t0));
  EXPECT_TRUE(client.canOpen());
}

TEST_F(MuxStateTest, UnacknowledgedOpenEndsTheLinkAfter20Seconds) {
  ASSERT_TRUE(client.open(t0));
  client.takeOutput();
  // The earliest of the pending times is reported: the keep-alive at 15 seconds comes before the
  // open's limit at 20.
  EXPECT_EQ(client.nextDeadline(), t0 + std::chrono::seconds(15));  // the first keep-alive
  client.onTimer(t0 + std::chrono::seconds(19));
  EXPECT_FALSE(client.ended());
  // The limit is inclusive: one second earlier the session lives, at exactly 20 seconds it ends.
  client.onTimer(t0 + std::chrono::seconds(20));
  EXPECT_TRUE(client.ended());
  ASSERT_TRUE(client.endError());
  // A keep-alive ping is unanswered by now as well, but its 30 seconds are not over, so the
  // message must name the open.
  EXPECT_EQ(client.endError()->message(), "the peer did not acknowledge a new stream");
  EXPECT_EQ(frames(client.takeOutput()).back(), hdr(kMuxGoAway, 0, 0, kGoAwayInternalError));
}

TEST_F(MuxStateTest, KeepAlivePingsEvery15SecondsAndEndsAfter30WithoutAnswer) {
  client.onTimer(t0 + std::chrono::seconds(14));
  EXPECT_FALSE(client.hasOutput());
  auto t1 = t0 + std::chrono::seconds(15);
  client.onTimer(t1);
  auto out = frames(client.takeOutput());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, kMuxPing);
  EXPECT_EQ(out[0].flags, kMuxSyn);
  // Answered: the link lives on and the next ping follows 15 s later.
  ASSERT_TRUE(client.onHeader(hdr(kMuxPing, kMuxAck, 0, out[0].length), t1));
  // The timer runs late, 40 seconds after the first ping, and still queues one ping rather than
  // one for each interval missed.
  client.onTimer(t1 + std::chrono::seconds(40));
  EXPECT_FALSE(client.ended());
  auto second = frames(client.takeOutput());
  ASSERT_EQ(second.size(), 1u);
  // Unanswered for 30 s: the link ends.
  client.onTimer(t1 + std::chrono::seconds(69));
  // The wait for an answer counts from when the ping was queued, at 40 seconds: 69 is 29 seconds
  // later and 70 is the full 30.
  EXPECT_FALSE(client.ended());
  client.onTimer(t1 + std::chrono::seconds(70));
  EXPECT_TRUE(client.ended());
  EXPECT_EQ(client.endError()->message(), "keep-alive timeout");
}

TEST_F(MuxStateTest, ClosedStreamIsResetWhenThePeerNeverHalfCloses) {
  uint32_t id = client.open(t0).value();
  deliver(client, server, t0);
  server.accept();
  deliver(server, client, t0);
  // Closing queues the half-close, and release gives up the local use. The stream stays known all
  // the same, because the peer has not ended its own side.
  client.close(id, t0);
  client.release(id);
  EXPECT_EQ(frames(client.takeOutput()), std::vector<MuxHeader>{hdr(kMuxWindowUpdate, kMuxFin, id, 0)});
  // Data arriving after the local close is dropped.
  auto p = client.onHeader(hdr(kMuxData, 0, id, 5), t0);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->keep);
  auto late = t0 + std::chrono::minutes(5);
  client.onTimer(late - std::chrono::seconds(1));
  // The first timer call in almost five minutes also queues a keep-alive ping, so the output is
  // not empty and just the reset flag is ruled out.
  for (const MuxHeader& h : frames(client.takeOutput())) EXPECT_NE(h.flags & kMuxRst, kMuxRst);
  client.onTimer(late);
  auto out = frames(client.takeOutput());
  // Searches the output, since other frames may be queued beside the reset.
  EXPECT_NE(std::find(out.begin(), out.end(), hdr(kMuxWindowUpdate, kMuxRst, id, 0)), out.end());
  EXPECT_EQ(client.streamCount(), 0u);
  // The ping is one second old here, so giving up on the stream leaves the session itself running.
  EXPECT_FALSE(client.ended());
}

}  // namespace
}  // namespace qlm
