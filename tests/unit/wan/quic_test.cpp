// QUIC links between two UDP loops in one process, over real loopback
// sockets: the handshake with both device certificates and the peer check,
// the link ID on both ends, streams with flow control, half-close, close
// and deadlines, the stream limit, and the socket shared with non-QUIC
// datagrams (a flood of junk, and a peer that greases the QUIC bit).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/text.h"
#include "core/wan/quic_link.h"
#include "core/wan/demux.h"
#include "core/wan/udp_loop.h"
#include "tests/unit/wan/link_inbox.h"
#include "tests/support/test_identity.h"

namespace qlm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs whole QUIC links between two nodes, each a UdpLoop with its own identity, and checks what
// both ends see. A test starts its nodes with startNode, dials from one with dialQUIC, and takes
// the other end from that node's inbox, which the loop's onLink callback fills. Whether a link may
// exist is decided by the trust functions, which accept a device when its ID and public key both
// match a listed identity. CountingRelay sits between two nodes where a test has to watch packets
// or lose them.
TrustFunc trustOnly(std::vector<IdentityRef> ids) {
  return [ids](const std::string& id, const Ed25519Pub& pub) {
    for (const auto& i : ids) {
      if (i->id() == id && i->pub() == pub) return true;
    }
    return false;
  };
}

TLSConfig config(IdentityRef self, TrustFunc trust) {
  return TLSConfig{TlsCredentials::make(self).value(), "", std::move(trust)};
}

// The span points into the text without copying it, so the text must outlive the call that uses
// it.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

using Inbox = testing::LinkInbox;

// The loop is declared last and so destroyed first: its onLink callback writes to the inbox, which
// must still exist while the loop runs.
struct Node {
  TLSConfig tls;
  Inbox inbox;
  std::unique_ptr<UdpLoop> loop;

  Endpoint at() const { return parseEndpoint("127.0.0.1:" + std::to_string(loop->port())).value(); }
};

// The TLS settings are kept in the node as well as given to the loop, since dialQUIC needs them
// again for each dial.
std::unique_ptr<Node> startNode(TLSConfig tls, bool forceRelayOnly = false,
                                UdpLoop::DatagramHandler onDatagram = nullptr) {
  auto n = std::make_unique<Node>();
  n->tls = tls;
  UdpLoop::Options o;
  o.tls = std::move(tls);
  o.forceRelayOnly = forceRelayOnly;
  // The callback holds a bare pointer. It stays valid after the return because the node is on the
  // heap and only its ownership moves.
  Node* raw = n.get();
  o.onLink = [raw](std::shared_ptr<QuicLink> l) { raw->inbox.put(std::move(l)); };
  o.onDatagram = std::move(onDatagram);
  auto loop = UdpLoop::start(UdpSocket::listen(0).value(), std::move(o));
  EXPECT_TRUE(loop) << loop.error().message();
  n->loop = std::move(loop.value());
  return n;
}

class Quic : public ::testing::Test {
 protected:
  IdentityRef a = testing::seededIdentity(1), b = testing::seededIdentity(2), outsider = testing::seededIdentity(3);
  // Member initialisers run in the order of declaration, so the identities must stay above this
  // line.
  TrustFunc account = trustOnly({a, b});

  // A dials B; both ends of the link.
  std::pair<std::shared_ptr<QuicLink>, std::shared_ptr<QuicLink>> link(Node& na, Node& nb) {
    // The dialler has its end as soon as the dial returns, while the other end arrives through the
    // inbox a little later, hence the wait. After a failed dial both pointers are null, which is
    // why callers assert on c && s first.
    auto l = dialQUIC(*na.loop, nb.at(), b->id(), na.tls, kNoDeadline);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return {};
    auto s = nb.inbox.wait(seconds(5));
    EXPECT_TRUE(s);
    return {l.value(), s};
  }
};

TEST_F(Quic, TwoLoopsLinkWithTheSameIDOnBothEnds) {
  auto na = startNode(config(a, account)), nb = startNode(config(b, account));
  auto [c, s] = link(*na, *nb);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->id(), s->id());
  // 16 hex characters, that is 8 bytes.
  EXPECT_EQ(c->id().size(), 16u);
  EXPECT_TRUE(hexDecode(c->id()));
  EXPECT_EQ(c->peer(), b->id());
  EXPECT_EQ(s->peer(), a->id());
  // Both ends name A as the initiator, as A dialled; the answering end does not name itself.
  EXPECT_EQ(c->initiator(), a->id());
  EXPECT_EQ(s->initiator(), a->id());
  EXPECT_EQ(c->path().net, Path::Net::quic);
  EXPECT_EQ(c->path().kind, Path::Kind::lan);
  EXPECT_EQ(c->path().addr, nb->at().text());
  EXPECT_EQ(s->path().addr, na->at().text());

  // A stream each way.
  auto out = c->open(seconds(5));
  // The write comes before the peer's accept because a QUIC stream shows itself to the other side
  // only through what is sent on it.
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out.value()->write(bytes("from a")));
  auto in = s->accept();
  ASSERT_TRUE(in) << in.error().message();
  uint8_t buf[6];
  ASSERT_TRUE(readFull(*in.value(), buf));
  EXPECT_EQ(std::string(buf, buf + 6), "from a");
  auto back = s->open(seconds(5));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back.value()->write(bytes("back b")));
  auto in2 = c->accept();
  ASSERT_TRUE(in2);
  ASSERT_TRUE(readFull(*in2.value(), buf));
  EXPECT_EQ(std::string(buf, buf + 6), "back b");

  // Closing one end ends the other; its accept fails then.
  c->close();
  EXPECT_TRUE(s->done().wait(seconds(5)));
  EXPECT_FALSE(s->accept());
  // A stream opened earlier ends with its link, so this write fails although the stream itself was
  // not closed.
  EXPECT_FALSE(out.value()->write(bytes("late")));

  // Another link between the same two has another ID.
  auto [c2, s2] = link(*na, *nb);
  ASSERT_TRUE(c2 && s2);
  EXPECT_EQ(c2->id(), s2->id());
  EXPECT_NE(c2->id(), c->id());
}

TEST_F(Quic, LinksOverIPv6Too) {
  auto na = startNode(config(a, account)), nb = startNode(config(b, account));
  if (nb->loop->family() != AF_INET6) GTEST_SKIP() << "no IPv6 on this machine";
  auto to = parseEndpoint("[::1]:" + std::to_string(nb->loop->port())).value();
  auto l = dialQUIC(*na->loop, to, b->id(), na->tls, kNoDeadline);
  ASSERT_TRUE(l) << l.error().message();
  auto s = nb->inbox.wait(seconds(5));
  ASSERT_TRUE(s);
  EXPECT_EQ(l.value()->id(), s->id());
  EXPECT_EQ(l.value()->path().addr, to.text());
  EXPECT_TRUE(hasPrefix(s->path().addr, "[::1]:")) << s->path().addr;
  auto out = l.value()->open(seconds(5)).value();
  ASSERT_TRUE(out->write(bytes("v6")));
  auto in = s->accept().value();
  uint8_t buf[2];
  ASSERT_TRUE(readFull(*in, buf));
}

TEST_F(Quic, StreamCarriesMoreThanTheWindowsBothWays) {
  auto na = startNode(config(a, account)), nb = startNode(config(b, account));
  auto [c, s] = link(*na, *nb);
  ASSERT_TRUE(c && s);
  // At 9 MiB a direction, neither transfer can finish on the first windows: the reader has to keep
  // granting more room as it takes data out.
  const size_t kSize = 9 << 20;  // beyond the 2 MiB connection and 1 MiB stream windows
  const Bytes up = randomBytes(kSize), down = randomBytes(kSize);

  auto out = c->open(seconds(5)).value();
  ASSERT_TRUE(out->write(std::span<const uint8_t>(up.data(), 1)));  // the peer sees the stream
  auto in = s->accept().value();

  // Each side writes in its own thread while the other reads.
  auto send = [](Stream& st, const Bytes& data, size_t from) {
    // The tasks refer to the stream and the data instead of copying them, so both must live until
    // the futures are done.
    return std::async(std::launch::async, [&st, &data, from] {
      // Writes pieces of 100000 bytes. From offset 0 that makes 94 full pieces and a last one of
      // 37184 bytes, which std::min cuts to size.
      for (size_t off = from; off < data.size(); off += 100000) {
        Status w = st.write(std::span<const uint8_t>(data.data() + off, std::min<size_t>(100000, data.size() - off)));
        if (!w) return w;
      }
      // Ending the write side is what lets the reader at the other end stop; without it the read
      // loop would wait for more.
      return st.closeWrite();
    });
  };
  auto readAllOf = [](Stream& st) {
    return std::async(std::launch::async, [&st] {
      Bytes got;
      std::vector<uint8_t> buf(70000);
      // The one way out is a failed read. The error is returned with the bytes, so the test can
      // tell a clean end from a broken stream.
      for (;;) {
        auto n = st.read(buf);
        if (!n) return std::make_pair(got, n.error());
        got.insert(got.end(), buf.begin(), buf.begin() + n.value());
      }
    });
  };
  // The upload starts at 1 because byte 0 has already been sent. All four tasks must run before
  // any is waited for: a writer waited for without a reader would stall once the windows are full.
  auto upDone = send(*out, up, 1);
  auto downDone = send(*in, down, 0);
  auto upGot = readAllOf(*in);
  auto downGot = readAllOf(*out);
  ASSERT_TRUE(upDone.get());
  ASSERT_TRUE(downDone.get());
  auto [u, uerr] = upGot.get();
  auto [d, derr] = downGot.get();
  EXPECT_TRUE(uerr.is(kErrEOF)) << uerr.message();
  EXPECT_TRUE(derr.is(kErrEOF)) << derr.message();
  EXPECT_EQ(u.size(), up.size());
  EXPECT_TRUE(u == up) << "upload corrupted";
  EXPECT_EQ(d.size(), down.size());
  EXPECT_TRUE(d == down) << "download corrupted";
}

TEST_F(Quic, HalfCloseCloseAndDeadlines) {
  auto na = startNode(config(a, account)), nb = startNode(config(b, account));
  auto [c, s] = link(*na, *nb);
  ASSERT_TRUE(c && s);
  auto out = c->open(seconds(5)).value();
  ASSERT_TRUE(out->write(bytes("hi")));
  // Ends A's sending direction only; B can still write on the stream, as the reply below shows.
  ASSERT_TRUE(out->closeWrite());
  EXPECT_FALSE(out->write(bytes("more"))) << "writing after closeWrite";
  auto in = s->accept().value();
  uint8_t buf[16];
  // Asks for the 2 bytes sent and no more, so that the next read meets the end of the stream by
  // itself.
  ASSERT_TRUE(readFull(*in, std::span<uint8_t>(buf, 2)));
  auto eof = in->read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is(kErrEOF)) << eof.error().message();

  // The other direction still works; a read deadline gives a time-out.
  out->setReadDeadline(Clock::now() + milliseconds(100));
  auto late = out->read(buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kErrTimeout)) << late.error().message();
  // The deadline is a point in time and has passed, so it must be lifted or the next read would
  // time out too.
  out->setReadDeadline(kNoDeadline);
  ASSERT_TRUE(in->write(bytes("reply")));
  ASSERT_TRUE(readFull(*out, std::span<uint8_t>(buf, 5)));
  EXPECT_EQ(std::string(buf, buf + 5), "reply");

  // A deadline set while a read waits ends that read.
  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(100));
    out->setReadDeadline(Clock::now());
  });
  // This read starts with no deadline and no data on the way. It returns only if setting a
  // deadline from the other thread wakes it.
  auto waited = out->read(buf);
  later.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(kErrTimeout)) << waited.error().message();

  // close: the peer reads a clean end, and its writes fail from then on.
  in->close();
  out->setReadDeadline(Clock::now() + seconds(5));
  auto end = out->read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(kErrEOF)) << end.error().message();
  Status w = out->write(bytes("x"));
  // The writer learns of the close only when word of it arrives, so the first writes may still
  // succeed. Up to 100 tries 20 ms apart allow about 2 s for that.
  for (int i = 0; i < 100 && w; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    w = out->write(bytes("x"));
  }
  EXPECT_FALSE(w) << "writes to a closed stream keep succeeding";
  EXPECT_FALSE(in->read(buf));
}

TEST_F(Quic, OpenWaitsForTheStreamLimit) {
  auto na = startNode(config(a, account)), nb = startNode(config(b, account));
  auto [c, s] = link(*na, *nb);
  ASSERT_TRUE(c && s);
  std::vector<std::unique_ptr<Stream>> open;
  // Takes every stream the peer allows and holds them in the vector, so that none is given back
  // before the test wants it.
  for (uint64_t i = 0; i < kQuicMaxIncomingStreams; ++i) {
    auto st = c->open(seconds(5));
    ASSERT_TRUE(st) << i << ": " << st.error().message();
    open.push_back(std::move(st.value()));
  }
  // One stream too many is not refused at once: open waits for a free place and gives up after its
  // 100 ms.
  auto full = c->open(milliseconds(100));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(kErrTimeout)) << full.error().message();

  // Once the peer has finished one stream, a waiting open goes through.
  auto waiting = std::async(std::launch::async, [&] { return c->open(seconds(10)); });
  // Nothing has been written on the other streams, so this byte makes B's accept return this one.
  ASSERT_TRUE(open[0]->write(bytes("x")));
  open[0]->close();
  auto in = s->accept().value();
  uint8_t b1;
  ASSERT_TRUE(readFull(*in, std::span<uint8_t>(&b1, 1)));
  // A stream counts against the limit until both directions have ended. A's close alone does not
  // free the place; B has to close its end as well.
  in->close();
  auto got = waiting.get();
  EXPECT_TRUE(got) << got.error().message();
}

TEST_F(Quic, PeerCheckRefusalsReachTheDialler) {
  struct Case {
    const char* name;
    IdentityRef dialler;
    TrustFunc diallerTrust;
    TrustFunc serverTrust;
    std::string expect;  // the device the dialler expects
    std::string err;
  };
  // In the first case the server refuses, so its reason has to travel back to the dialler. In the
  // second the dialler itself refuses, with the same words. In the third both trust each other,
  // but the device reached is B and not the one asked for.
  const Case cases[] = {
      {"dialler not on the server's account", outsider, trustOnly({a, b, outsider}), account, b->id(),
       "device is not on this account"},
      {"server not on the dialler's account", a, trustOnly({a}), account, b->id(), "device is not on this account"},
      {"server is not the expected device", a, account, account, outsider->id(),
       strf("expected device %s, got %s", outsider->id().c_str(), b->id().c_str())},
  };
  auto nb = startNode(config(b, trustOnly({a, b})));
  for (const Case& k : cases) {
    auto na = startNode(config(k.dialler, k.diallerTrust));
    auto l = dialQUIC(*na->loop, nb->at(), k.expect, na->tls, kNoDeadline);
    ASSERT_FALSE(l) << k.name;
    EXPECT_EQ(l.error().message(), k.err) << k.name;
  }
  // A refused peer must not show up as a link on the server, not even for a moment, since the
  // inbox would have counted it.
  EXPECT_EQ(nb->inbox.count(), 0u);

  // A computer that reaches itself says so.
  auto l = dialQUIC(*nb->loop, nb->at(), "", nb->tls, kNoDeadline);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "connected to itself");
  EXPECT_EQ(nb->inbox.count(), 0u);
}

TEST_F(Quic, RelayOnlyClosesIncomingAndSilenceTimesOut) {
  auto na = startNode(config(a, account)), nb = startNode(config(b, account), true);
  // B runs relay-only and closes what comes in, so the dial ends with a close and not with a
  // time-out.
  auto l = dialQUIC(*na->loop, nb->at(), b->id(), na->tls, kNoDeadline);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(kErrClosed)) << l.error().message();
  EXPECT_EQ(nb->inbox.count(), 0u);

  // Nobody answers: the dial gives up at its deadline.
  auto silent = UdpSocket::listen(0).value();
  auto to = parseEndpoint("127.0.0.1:" + std::to_string(silent.port())).value();
  const auto start = Clock::now();
  auto none = dialQUIC(*na->loop, to, b->id(), na->tls, Clock::now() + milliseconds(300));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kErrTimeout)) << none.error().message();
  // The deadline is 300 ms; the wide margin is for slow machines and still shows that the dial did
  // not wait for some longer time-out.
  EXPECT_LT(Clock::now() - start, seconds(5));
}

TEST_F(Quic, JunkFloodIsQueuedOrDroppedWhileQuicGoesOn) {
  std::atomic<size_t> handled{0};
  auto slowHandler = [&](std::span<const uint8_t> d, const Endpoint&) {
    EXPECT_LE(d.size(), kRawDatagramMax);
    ++handled;
    // At 2 ms a datagram the handler manages at most 500 a second, far fewer than the flood sends.
    std::this_thread::sleep_for(milliseconds(2));
  };
  auto na = startNode(config(a, account)), nb = startNode(config(b, account), false, slowHandler);
  auto [c, s] = link(*na, *nb);
  ASSERT_TRUE(c && s);

  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread flood([&] {
    auto junk = UdpSocket::listen(0).value();
    Bytes d(2000, 0);  // first byte 0x00, longer than the 1500 kept
    d[1] = 0x42;
    while (!stop) {
      if (junk.sendTo(d, nb->at())) ++sent;
      if (sent % 64 == 0) std::this_thread::yield();
    }
  });
  const Bytes data = randomBytes(3 << 20);
  auto out = c->open(seconds(5)).value();
  // 3 MiB do not fit into the windows, so the write needs its own thread while this one reads.
  auto writer = std::async(std::launch::async, [&] {
    Status w = out->write(data);
    return w ? out->closeWrite() : w;
  });
  auto in = s->accept().value();
  Bytes got(data.size());
  Status r = readFull(*in, got);
  // The flood is stopped and joined before the result is checked. An assertion that returned
  // earlier would destroy a running std::thread, which ends the program.
  stop = true;
  flood.join();
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(got == data);
  EXPECT_GT(sent.load(), 1000u);
  EXPECT_GT(handled.load(), 0u);
  EXPECT_LT(handled.load(), sent.load()) << "a slow handler cannot take every datagram of a flood";
}

// A relay between a client and `target` that counts the short-header
// packets each side sent with the QUIC bit (0x40) clear.
class CountingRelay {
 public:
  // With `oneWay`, nothing goes back from the target.
  explicit CountingRelay(Endpoint target, bool oneWay = false)
      : sock_(UdpSocket::listen(0).value()), target_(target), oneWay_(oneWay) {
    // The thread starts in the constructor's body, when all members it uses have been set up.
    thread_ = std::thread([this] { run(); });
  }
  ~CountingRelay() {
    // run() looks at the flag at least every 20 ms, the poll time-out, so the join is short.
    stop_ = true;
    thread_.join();
  }
  Endpoint at() const { return parseEndpoint("127.0.0.1:" + std::to_string(sock_.port())).value(); }
  void setOneWay(bool v) { oneWay_ = v; }
  size_t clearedByClient() const { return clearedByClient_; }
  size_t clearedByTarget() const { return clearedByTarget_; }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    std::optional<Endpoint> client;
    while (!stop_) {
      pollfd p{sock_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto r = sock_.recvFrom(buf);
      if (!r || r->first == 0) continue;
      std::span<const uint8_t> d(buf.data(), r->first);
      // In QUIC the bit 0x80 marks a long header and 0x40 is the QUIC bit. A first byte of 0x0a
      // has both clear and counts; 0x4a (short header, bit set) and 0x8a (long header) do not.
      const bool cleared = !(d[0] & 0xC0);
      if (r->second == target_) {
        // Counted before the one-way check, so packets that are then dropped are counted too.
        clearedByTarget_ += cleared;
        if (client && !oneWay_) (void)sock_.sendTo(d, *client);
      } else {
        // Anything not from the target is taken for the client, and answers go to whoever sent
        // last. Two-way traffic therefore works for one client at a time.
        client = r->second;
        clearedByClient_ += cleared;
        (void)sock_.sendTo(d, target_);
      }
    }
  }
  UdpSocket sock_;
  Endpoint target_;
  // Atomic because a test switches it while the relay's thread is running.
  std::atomic<bool> oneWay_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> clearedByClient_{0};
  std::atomic<size_t> clearedByTarget_{0};
  std::thread thread_;
};

TEST_F(Quic, PeerThatGreasesTheQuicBitStillReachesItsConnection) {
  std::atomic<size_t> raw{0};
  // A greases (as other implementations may); B never does, and sorts A's
  // packets with the QUIC bit clear to QUIC by their connection ID.
  auto na = startNode(config(a, account));
  UdpLoop::Options greasing;
  greasing.tls = na->tls;
  greasing.greaseQuicBit = true;
  // Replaces the loop that startNode made with one that greases, under the same identity. The new
  // loop has no onLink callback, which is enough here because A only dials.
  na->loop->close();
  na->loop = UdpLoop::start(UdpSocket::listen(0).value(), greasing).value();
  auto nb = startNode(config(b, account), false, [&](std::span<const uint8_t>, const Endpoint&) { ++raw; });
  CountingRelay relay(nb->at());
  auto l = dialQUIC(*na->loop, relay.at(), b->id(), na->tls, kNoDeadline);
  ASSERT_TRUE(l) << l.error().message();
  auto s = nb->inbox.wait(seconds(5));
  ASSERT_TRUE(s);
  // 256 KiB spread over many packets, so more than 10 with the bit clear can be expected.
  const Bytes data = randomBytes(256 << 10);
  auto opened = l.value()->open(seconds(5));
  ASSERT_TRUE(opened) << opened.error().message();
  auto out = std::move(opened.value());
  ASSERT_TRUE(out->write(data));
  ASSERT_TRUE(out->closeWrite());
  auto accepted = s->accept();
  ASSERT_TRUE(accepted) << accepted.error().message();
  auto in = std::move(accepted.value());
  Bytes got(data.size());
  ASSERT_TRUE(readFull(*in, got));
  EXPECT_TRUE(got == data);
  EXPECT_GT(relay.clearedByClient(), 10u) << "the greasing side did not grease";
  EXPECT_EQ(relay.clearedByTarget(), 0u) << "our own packets must never clear the QUIC bit";
  EXPECT_EQ(raw.load(), 0u) << "greased QUIC packets went to the datagram handler";
}

TEST_F(Quic, HandshakesUnderWayAreBounded) {
  // Clients whose handshakes never finish (the relay keeps B's answers
  // from them) take at most the bounded number of B's slots.
  auto nb = startNode(config(b, account));
  CountingRelay relay(nb->at(), true);
  std::vector<std::unique_ptr<Node>> clients;
  std::vector<std::future<Result<std::shared_ptr<QuicLink>>>> dials;
  for (int i = 0; i < 3; ++i) clients.push_back(startNode(config(a, account)));
  // A bound for a slow run (a sanitizer build); the dials end when the
  // clients' loops close below.
  const auto deadline = Clock::now() + seconds(20);
  // 16 dials more than there are slots, dealt out in turn over the three clients.
  for (size_t i = 0; i < kMaxQuicHandshakes + 16; ++i) {
    Node& n = *clients[i % clients.size()];
    dials.push_back(std::async(std::launch::async, [&n, &relay, this, deadline] {
      return dialQUIC(*n.loop, relay.at(), b->id(), n.tls, deadline);
    }));
  }
  // Until every slot is taken, then a little longer: never more.
  size_t peak = 0;
  auto until = deadline - seconds(1);
  while (Clock::now() < until) {
    // Keeps the highest number seen, as a single sample could miss a moment with too many.
    peak = std::max(peak, nb->loop->connections());
    // Once the slots are full, the end moves up to 300 ms from now. The second condition keeps
    // later rounds from pushing it back again, so the loop does end.
    if (peak >= kMaxQuicHandshakes && until > Clock::now() + milliseconds(300))
      until = Clock::now() + milliseconds(300);
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Closing the loops makes the waiting dials fail now, so the futures below need not wait for the
  // 20 s deadline.
  for (auto& c : clients) c->loop->close();
  for (auto& d : dials) EXPECT_FALSE(d.get());
  EXPECT_EQ(peak, kMaxQuicHandshakes) << "more clients than slots: every slot taken, no more";
  EXPECT_EQ(nb->inbox.count(), 0u);
}

TEST_F(Quic, ALostCloseIsSentAgainWhenThePeerSpeaks) {
  auto na = startNode(config(a, account)), nb = startNode(config(b, account));
  CountingRelay relay(nb->at());
  auto l = dialQUIC(*na->loop, relay.at(), b->id(), na->tls, kNoDeadline);
  ASSERT_TRUE(l) << l.error().message();
  auto s = nb->inbox.wait(seconds(5));
  ASSERT_TRUE(s);
  auto out = l.value()->open(seconds(5)).value();
  // B's close is lost on the way; A learns of it when its next packet
  // reaches B, which is still in its closing period.
  relay.setOneWay(true);
  s->close();
  // Gives B's close time to reach the relay and be dropped before the way back opens again.
  std::this_thread::sleep_for(milliseconds(100));
  relay.setOneWay(false);
  // A still believes the link is up, which shows that the close was really lost.
  EXPECT_FALSE(l.value()->done().fired());
  // The write succeeds because A knows of no close yet. Its packet is what makes B send the close
  // again.
  ASSERT_TRUE(out->write(bytes("anyone?")));
  EXPECT_TRUE(l.value()->done().wait(seconds(5))) << "A waits for its idle time-out";
}

TEST_F(Quic, ClosingTheLoopEndsItsLinks) {
  auto na = startNode(config(a, account)), nb = startNode(config(b, account));
  auto [c, s] = link(*na, *nb);
  ASSERT_TRUE(c && s);
  auto out = c->open(seconds(5)).value();
  // This read has no deadline and no data will come, so only the closing of the loop can end it.
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[4];
    return out->read(buf);
  });
  na->loop->close();
  EXPECT_TRUE(c->done().wait(seconds(5)));
  EXPECT_FALSE(reader.get());
  EXPECT_TRUE(s->done().wait(seconds(5))) << "the peer hears the close";
  EXPECT_FALSE(c->open(seconds(1)));
  // The closed loop object can still be called; sending through it reports kErrClosed.
  EXPECT_TRUE(na->loop->writeTo(bytes("x"), nb->at()).error().is(kErrClosed));
}

}  // namespace
}  // namespace qlm
