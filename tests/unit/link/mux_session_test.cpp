// The multiplexer session on real sockets. A hand-written peer speaks the
// frame format byte by byte, as another implementation would, so these
// tests pin the wire behaviour; two sessions back to back check that data
// arrives whole under flow control.
#include "core/link/mux_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "tests/unit/link/alloc_meter.h"

namespace qlm {
namespace {

// A stream may send this much before it has been granted anything. The opening and acknowledging
// frames carry the rest of the 8 MiB window, kMax - kInit = 8,126,464.
constexpr uint32_t kInit = 256 * 1024;
constexpr uint32_t kMax = 8 * 1024 * 1024;

constexpr auto hdr = muxHeader;

// The test's side of the connection: writes and reads raw frames.
class RawPeer {
 public:
  // The deadline is an absolute time, so a frame that never comes makes a read fail within a
  // minute of construction unless a test sets another one.
  explicit RawPeer(std::unique_ptr<FdStream> s) : s_(std::move(s)) {
    s_->setReadDeadline(Clock::now() + std::chrono::seconds(60));
  }
  // Nothing compares h.length with the payload, so callers must keep the two equal for data
  // frames. A failed ASSERT in here records the failure and leaves this helper, not the calling
  // test.
  void send(const MuxHeader& h, std::string_view payload = {}) {
    auto b = encodeMuxHeader(h);
    ASSERT_TRUE(s_->write(b));
    if (!payload.empty()) {
      ASSERT_TRUE(s_->write(asBytes(payload)));
    }
  }
  // The next frame; data payloads are read into `payload`.
  Result<MuxHeader> next(std::string* payload = nullptr) {
    std::array<uint8_t, kMuxHeaderSize> b;
    QLM_TRY(readFull(*s_, b));
    MuxHeader h = decodeMuxHeader(b);
    // Bytes follow the header in data frames only. Elsewhere length is a value, such as a window
    // grant, a ping value or a go-away code, and reading that many bytes would swallow the frames
    // behind it.
    if (h.type == kMuxData && h.length > 0) {
      std::string p(h.length, '\0');
      QLM_TRY(readFull(*s_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(p.data()), p.size())));
      // The payload is consumed even when the caller does not want it, so that the next read
      // starts at a header. For other frames the caller's string stays as it was.
      if (payload) *payload = std::move(p);
    }
    return h;
  }
  // The next frame that is not a keep-alive ping.
  Result<MuxHeader> nextNonPing(std::string* payload = nullptr) {
    for (;;) {
      auto h = next(payload);
      // Read errors end the loop too. Pings are dropped without an answer, so a test that looks at
      // pings has to call next instead.
      if (!h || h->type != kMuxPing) return h;
    }
  }
  // Lets tests change the read deadline and write prepared bytes in one go.
  FdStream& stream() { return *s_; }

 private:
  std::unique_ptr<FdStream> s_;
};

// Members are destroyed in reverse order, so the raw peer goes before the session does.
struct Pair {
  std::unique_ptr<MuxSession> session;
  std::unique_ptr<RawPeer> peer;
};

// Joins a session in the given role to a raw peer on the other end of the connection. The peer is
// passive: it answers nothing unless the test makes it.
Pair start(MuxRole role, MuxConfig cfg = {}) {
  auto p = streamPair().value();
  Pair r;
  r.session = MuxSession::start(std::shared_ptr<Stream>(std::move(p.first)), role, cfg).value();
  r.peer = std::make_unique<RawPeer>(std::move(p.second));
  return r;
}

std::string readAll(Stream& s, size_t n) {
  std::string got(n, '\0');
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failed read
  // the string still has n characters, zero where nothing arrived.
  EXPECT_TRUE(readFull(s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), n)));
  return got;
}

TEST(MuxSession, OpenAcknowledgeAndDataOnTheWire) {
  auto [session, peer] = start(MuxRole::Client);
  auto s = session->open();
  ASSERT_TRUE(s);
  auto syn = peer->nextNonPing();
  ASSERT_TRUE(syn);
  EXPECT_EQ(*syn, hdr(kMuxWindowUpdate, kMuxSyn, 1, kMax - kInit));
  // Written before the peer has acknowledged the stream, which the initial window allows.
  ASSERT_TRUE(s.value()->write(asBytes("hello")));
  std::string payload;
  auto data = peer->nextNonPing(&payload);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, hdr(kMuxData, 0, 1, 5));
  EXPECT_EQ(payload, "hello");
  peer->send(hdr(kMuxWindowUpdate, kMuxAck, 1, kMax - kInit));
  peer->send(hdr(kMuxData, 0, 1, 5), "world");
  EXPECT_EQ(readAll(*s.value(), 5), "world");

  // A stream the peer opens: accepted with an acknowledgement, then data.
  peer->send(hdr(kMuxWindowUpdate, kMuxSyn, 2, kMax - kInit));
  peer->send(hdr(kMuxData, 0, 2, 3), "abc");
  // The acknowledgement is sent when the stream is accepted, not when its SYN arrives, so accept
  // has to come before the read that expects it.
  auto in = session->accept();
  ASSERT_TRUE(in);
  auto ack = peer->nextNonPing();
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, hdr(kMuxWindowUpdate, kMuxAck, 2, kMax - kInit));
  EXPECT_EQ(readAll(*in.value(), 3), "abc");
}

TEST(MuxSession, SlowReaderHoldsTheSenderAtItsWindow) {
  auto [session, peer] = start(MuxRole::Server);
  peer->send(hdr(kMuxWindowUpdate, kMuxSyn, 1, 0));  // grants nothing beyond 256 KiB
  auto in = session->accept();
  ASSERT_TRUE(in);
  ASSERT_TRUE(peer->nextNonPing());  // the acknowledgement
  // Random content makes lost, repeated or reordered pieces visible in the final comparison.
  std::string big = toString(randomBytes(600 * 1024));
  std::thread writer([&] { EXPECT_TRUE(in.value()->write(asBytes(big))); });
  // Exactly the initial window arrives; then the writer waits.
  size_t got = 0;
  std::string recv;
  // The window may be used up over several frames, so sizes are added up instead of expecting one
  // frame of 256 KiB.
  while (got < kInit) {
    std::string p;
    auto h = peer->nextNonPing(&p);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->type, kMuxData);
    got += p.size();
    recv += p;
  }
  EXPECT_EQ(got, kInit);
  // A short deadline turns silence into a failed read. The long one is put back afterwards, since
  // the deadline stays in force for later reads.
  peer->stream().setReadDeadline(Clock::now() + std::chrono::milliseconds(300));
  EXPECT_FALSE(peer->nextNonPing());  // nothing more without a window update
  peer->stream().setReadDeadline(Clock::now() + std::chrono::seconds(60));
  // 600 KiB minus 256 KiB leaves 344 KiB to send, which this grant of 8 MiB covers at once.
  peer->send(hdr(kMuxWindowUpdate, 0, 1, kMax));
  while (recv.size() < big.size()) {
    std::string p;
    auto h = peer->nextNonPing(&p);
    ASSERT_TRUE(h);
    recv += p;
  }
  writer.join();
  EXPECT_EQ(recv, big);
}

TEST(MuxSession, WindowUpdatesFollowTheReader) {
  auto [session, peer] = start(MuxRole::Server);
  peer->send(hdr(kMuxWindowUpdate, kMuxSyn, 1, kMax - kInit));
  auto in = session->accept();
  ASSERT_TRUE(in);
  ASSERT_TRUE(peer->nextNonPing());  // the acknowledgement grants the full 8 MiB
  std::string chunk(1 << 20, 'x');
  // Eight chunks of 1 MiB fill the granted window exactly; one byte more would be a breach of the
  // protocol.
  for (int i = 0; i < 8; ++i) peer->send(hdr(kMuxData, 0, 1, chunk.size()), chunk);
  // Reading 3 MiB grants nothing; the fourth MiB brings a 4 MiB update.
  readAll(*in.value(), 3 << 20);
  peer->stream().setReadDeadline(Clock::now() + std::chrono::milliseconds(300));
  EXPECT_FALSE(peer->nextNonPing());
  peer->stream().setReadDeadline(Clock::now() + std::chrono::seconds(60));
  readAll(*in.value(), 1 << 20);
  auto wu = peer->nextNonPing();
  ASSERT_TRUE(wu);
  // An update is due once half of the 8 MiB window has been read, and it grants everything read so
  // far.
  EXPECT_EQ(*wu, hdr(kMuxWindowUpdate, 0, 1, 4u << 20));
}

TEST(MuxSession, HalfCloseAndReset) {
  auto [session, peer] = start(MuxRole::Server);
  peer->send(hdr(kMuxWindowUpdate, kMuxSyn, 1, kMax - kInit));
  // The end of the peer's sending side travels on the same frame as its last data, so the reader
  // must get the four bytes before it sees the end.
  peer->send(hdr(kMuxData, kMuxFin, 1, 4), "last");
  auto a = session->accept();
  ASSERT_TRUE(a);
  ASSERT_TRUE(peer->nextNonPing());
  uint8_t buf[16];
  EXPECT_EQ(readAll(*a.value(), 4), "last");
  EXPECT_TRUE(a.value()->read(buf).error().is(kErrEOF));
  // This side can still answer, then half-closes.
  ASSERT_TRUE(a.value()->write(asBytes("ok")));
  ASSERT_TRUE(a.value()->closeWrite());
  std::string p;
  EXPECT_EQ(*peer->nextNonPing(&p), hdr(kMuxData, 0, 1, 2));
  // With no data left to carry it, the end goes out on a window update that grants nothing.
  EXPECT_EQ(*peer->nextNonPing(), hdr(kMuxWindowUpdate, kMuxFin, 1, 0));
  EXPECT_TRUE(a.value()->write(asBytes("x")).error().is(kErrClosed));

  peer->send(hdr(kMuxWindowUpdate, kMuxSyn, 3, 0));
  auto b = session->accept();
  ASSERT_TRUE(b);
  ASSERT_TRUE(peer->nextNonPing());
  std::atomic<bool> failed{false};
  // The reset may arrive before or during this read. Both orders must give the same error, so the
  // test needs no delay.
  std::thread reader([&] { failed = b.value()->read(buf).error().is(kErrStreamReset); });
  peer->send(hdr(kMuxWindowUpdate, kMuxRst, 3, 0));
  reader.join();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(b.value()->write(asBytes("x")).error().is(kErrStreamReset));
  // A reset concerns its one stream; the session and its link go on.
  EXPECT_FALSE(session->done().fired());
}

TEST(MuxSession, AnswersPingsAndPingsThePeer) {
  auto [session, peer] = start(MuxRole::Client);
  peer->send(hdr(kMuxPing, kMuxSyn, 0, 77));
  // The answer is itself a ping frame, which nextNonPing would skip. It repeats the value that
  // came in the length field.
  EXPECT_EQ(*peer->next(), hdr(kMuxPing, kMuxAck, 0, 77));
  // ping waits for its answer, so the peer has to reply from another thread, with the value it was
  // sent.
  std::thread answer([&] {
    auto h = peer->next();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->flags, kMuxSyn);
    peer->send(hdr(kMuxPing, kMuxAck, 0, h->length));
  });
  EXPECT_TRUE(session->ping(std::chrono::seconds(30)));
  answer.join();
}

TEST(MuxSession, GoAwayFromThePeerEndsTheSession) {
  {
    auto [session, peer] = start(MuxRole::Client);
    peer->send(hdr(kMuxGoAway, 0, 0, kGoAwayNormal));
    ASSERT_TRUE(session->done().wait(std::chrono::seconds(30)));
    // A normal go-away finishes the session without an error, but accept still fails because no
    // stream can come any more.
    EXPECT_FALSE(session->error());
    EXPECT_FALSE(session->accept());
  }
  {
    auto [session, peer] = start(MuxRole::Client);
    peer->send(hdr(kMuxGoAway, 0, 0, kGoAwayProtocolError));
    ASSERT_TRUE(session->done().wait(std::chrono::seconds(30)));
    ASSERT_TRUE(session->error());
    EXPECT_EQ(session->error()->message(), "the peer ended the link: protocol error");
  }
}

TEST(MuxSession, UnknownVersionOrTypeEndsTheLinkWithGoAway) {
  // One case breaks just the version, the other just the type, so each check is exercised on its
  // own.
  for (auto [version, type] : {std::pair<uint8_t, uint8_t>{1, 0}, {0, 4}}) {
    auto [session, peer] = start(MuxRole::Client);
    auto s = session->open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(peer->nextNonPing());  // the open
    MuxHeader bad = hdr(type, 0, 1, 0);
    bad.version = version;
    peer->send(bad);
    EXPECT_EQ(*peer->nextNonPing(), hdr(kMuxGoAway, 0, 0, kGoAwayProtocolError));
    // Then the connection is closed and the stream fails.
    EXPECT_FALSE(peer->next());
    ASSERT_TRUE(session->done().wait(std::chrono::seconds(30)));
    uint8_t buf[1];
    EXPECT_FALSE(s.value()->read(buf));
  }
}

TEST(MuxSession, LinkEndsWhenAnOpenIsNeverAcknowledged) {
  MuxConfig cfg;
  // Replaces the 20 seconds of the default configuration, to keep the test short.
  cfg.openTimeout = std::chrono::milliseconds(200);
  auto [session, peer] = start(MuxRole::Client, cfg);
  auto s = session->open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(session->done().wait(std::chrono::seconds(30)));
  EXPECT_EQ(session->error()->message(), "the peer did not acknowledge a new stream");
  // The peer reads after the session has ended: the frames already sent are still waiting in the
  // socket, first the open, then the go-away.
  EXPECT_EQ(*peer->nextNonPing(), hdr(kMuxWindowUpdate, kMuxSyn, 1, kMax - kInit));
  EXPECT_EQ(*peer->nextNonPing(), hdr(kMuxGoAway, 0, 0, kGoAwayInternalError));
}

TEST(MuxSession, LinkEndsWhenKeepAlivePingsGoUnanswered) {
  MuxConfig cfg;
  cfg.keepAliveInterval = std::chrono::milliseconds(50);
  cfg.writeTimeout = std::chrono::milliseconds(200);
  auto [session, peer] = start(MuxRole::Server, cfg);
  auto ping = peer->next();
  // The ping is read but left unanswered. Receiving it is not enough to keep the link alive.
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, kMuxPing);
  EXPECT_EQ(ping->flags, kMuxSyn);
  ASSERT_TRUE(session->done().wait(std::chrono::seconds(30)));
  EXPECT_EQ(session->error()->message(), "keep-alive timeout");
}

TEST(MuxSession, TwoSessionsCarryManyStreamsBothWays) {
  auto p = streamPair().value();
  auto a = MuxSession::start(std::shared_ptr<Stream>(std::move(p.first)), MuxRole::Client).value();
  auto b = MuxSession::start(std::shared_ptr<Stream>(std::move(p.second)), MuxRole::Server).value();
  constexpr int kStreams = 50;
  // 3 MiB is twelve times the initial window, so a sender cannot finish before the other side's
  // grant has arrived.
  const std::string data = toString(randomBytes(3 << 20));
  // Side b echoes every stream back; side a checks what returns.
  std::thread echo([&] {
    std::vector<std::thread> handlers;
    for (int i = 0; i < kStreams; ++i) {
      auto s = b->accept();
      ASSERT_TRUE(s);
      // The handler takes ownership of its stream and runs on its own thread, so one slow stream
      // does not hold up the accepting of others.
      handlers.emplace_back([s = std::move(s.value())]() mutable {
        std::vector<uint8_t> buf(64 * 1024);
        for (;;) {
          auto n = s->read(buf);
          // The peer's half-close arrives here as an error and ends the loop; closing this side
          // then gives the client its own end of stream.
          if (!n) break;
          ASSERT_TRUE(s->write(std::span<uint8_t>(buf.data(), n.value())));
        }
        EXPECT_TRUE(s->closeWrite());
      });
    }
    for (auto& t : handlers) t.join();
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&] {
      auto s = a->open();
      ASSERT_TRUE(s);
      // Writing on a second thread keeps both directions of the stream busy at the same time.
      std::thread w([&] {
        EXPECT_TRUE(s.value()->write(asBytes(data)));
        EXPECT_TRUE(s.value()->closeWrite());
      });
      std::string back = readAll(*s.value(), data.size());
      uint8_t one[1];
      // The end must follow directly after the expected bytes, which rules out surplus data.
      EXPECT_TRUE(s.value()->read(one).error().is(kErrEOF));
      w.join();
      // A plain comparison keeps a failure from printing two strings of 3 MiB.
      EXPECT_TRUE(back == data);
    });
  }
  for (auto& t : clients) t.join();
  echo.join();
  a->close();
  ASSERT_TRUE(b->done().wait(std::chrono::seconds(30)));
  EXPECT_FALSE(b->error());
}

// A peer that sends and never reads: what it makes the session answer must
// not pile up. Pings get their newest answers only; refused opens get resets
// until the unsent ones pass the bound, which ends the session.
TEST(MuxSession, APeerThatDoesNotReadCostsBoundedMemory) {
  if (!testing::allocMeterWorks()) GTEST_SKIP() << "the allocation meter is not active";
  {
    SCOPED_TRACE("pings");
    auto [session, peer] = start(MuxRole::Server);
    // Built in full before the meter is reset, so the 3.6 MB of the flood itself are not counted.
    std::string flood;
    for (uint32_t v = 0; v < 300000; ++v) {
      auto b = encodeMuxHeader(hdr(kMuxPing, kMuxSyn, 0, v));
      flood.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    const int64_t before = testing::resetAllocPeak();
    ASSERT_TRUE(peer->stream().write(asBytes(flood)));  // 3.6 MB of pings
    peer->send(hdr(kMuxPing, kMuxSyn, 0, 0xabcdef));
    // The session still answers: the last answer is the last ping's.
    for (;;) {
      auto h = peer->next();
      ASSERT_TRUE(h);
      // Older answers may have been replaced by newer ones, so the loop looks for the last value
      // and does not count frames.
      if (*h == hdr(kMuxPing, kMuxAck, 0, 0xabcdef)) break;
    }
    EXPECT_LT(testing::allocPeak() - before, 1 << 20);
    EXPECT_FALSE(session->done().fired());
  }
  {
    SCOPED_TRACE("refused opens");
    MuxConfig cfg;
    cfg.maxPeerStreams = 0;
    auto [session, peer] = start(MuxRole::Server, cfg);
    std::string flood;
    // Odd numbers from 1 to 399,999 give 200,000 opens of 12 bytes. With maxPeerStreams at 0 the
    // session refuses each one with a reset.
    for (uint32_t id = 1; id < 2 * 200000; id += 2) {
      auto b = encodeMuxHeader(hdr(kMuxWindowUpdate, kMuxSyn, id, 0));
      flood.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    const int64_t before = testing::resetAllocPeak();
    // 2.4 MB of opens; once the session ends it reads no more, so the
    // writer waits until the connection closes.
    std::thread writer([&, &peer = peer] { (void)peer->stream().write(asBytes(flood)); });
    // Kept in a variable and asserted after the join below, since leaving the test with the writer
    // still running would terminate the program.
    const bool ended = session->done().wait(std::chrono::seconds(30));
    EXPECT_TRUE(session->error() && session->error()->message() == "the peer does not read its control frames");
    EXPECT_LT(testing::allocPeak() - before, 1 << 20);
    // The resets sent before it, then go away 1.
    std::optional<MuxHeader> last;
    // Draining the connection to its end leaves the final frame in last, however many resets were
    // sent before it.
    for (;;) {
      auto h = peer->next();
      if (!h) break;
      last = *h;
    }
    writer.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, hdr(kMuxGoAway, 0, 0, kGoAwayProtocolError));
  }
}

}  // namespace
}  // namespace qlm
