// Relaying through a third computer, piece by piece, over local socket
// pairs: the relay's refusals, its bounds on pairs, the copy between the
// two streams, the hand-over of a stream to the end-to-end TLS handshake
// right after its opening message, and the connection manager's relay
// dialer. Three whole engines relaying on loopback are in
// tests/unit/app/engine_relay_test.cpp.
#include "core/link/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/codec.h"
#include "core/link/msg.h"
#include "core/link/mux_link.h"
#include "core/link/mux_session.h"
#include "core/link/relay_dialer.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_identity.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;
constexpr Duration kPatience = 20s;

// A link whose streams are local socket pairs: open() gives this side one
// end and keeps the other, the peer's, for the test to take.
class PipeLink final : public Link {
 public:
  PipeLink(std::string peer, Path p, bool opens = true)
      : peer_(std::move(peer)), id_("00000000" + peer_), path_(std::move(p)), opens_(opens) {}
  Result<std::unique_ptr<Stream>> accept() override {
    done_.wait();
    return Error(kErrClosed);
  }
  void close() override { done_.fire(); }
  StopSignal& done() override { return done_; }
  const std::string& id() const override { return id_; }
  const std::string& initiator() const override { return peer_; }
  Result<std::unique_ptr<Stream>> open(Duration) override {
    if (!opens_ || done_.fired()) return Error("no room for a stream");
    auto pair = streamPair();
    if (!pair) return pair.error();
    {
      std::lock_guard<std::mutex> lock(mu_);
      far_.push_back(std::move(pair.value().second));
    }
    cv_.notify_all();
    return std::unique_ptr<Stream>(std::move(pair.value().first));
  }
  const qlm::Path& path() const override { return path_; }
  const std::string& peer() const override { return peer_; }

  // The peer's end of the next stream opened here, within `wait`.
  std::unique_ptr<FdStream> far(Duration wait = kPatience) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !far_.empty(); })) return nullptr;
    auto s = std::move(far_.front());
    far_.pop_front();
    return s;
  }

 private:
  const std::string peer_, id_;
  const Path path_;
  const bool opens_;
  StopSignal done_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<FdStream>> far_;
};

Path direct() { return pathFor(Path::Net::tcp, "192.168.1.9:47781"); }

// The relay R with its links by peer; every device of the account is
// listed.
struct RelayWorld {
  explicit RelayWorld(size_t perRequester = kRelayPairsPerRequester, size_t total = kRelayPairsTotal) {
    RelayHooks h;
    h.self = "rrrr";
    h.listed = [](const std::string& id) {
      return std::set<std::string>{"aaaa", "bbbb", "cccc", "rrrr", "tttt"}.count(id) > 0;
    };
    h.link = [this](const std::string& id) -> std::shared_ptr<Link> {
      std::lock_guard<std::mutex> lock(mu);
      return links.count(id) ? links.at(id) : nullptr;
    };
    h.links = [] { return std::vector<std::shared_ptr<Link>>{}; };
    h.offersRelayTo = [](const std::string&, const std::string&) { return false; };
    h.deviceName = [](const std::string& id) { return "N-" + id; };
    h.tlsConfig = [](const std::string&) -> Result<TLSConfig> { return Error("no handshakes here"); };
    h.addLink = [](std::shared_ptr<Link>) { ADD_FAILURE() << "the relay made a link"; };
    relay = std::make_unique<Relay>(std::move(h), perRequester, total);
  }
  ~RelayWorld() {
    for (auto& s : near) s->close();
    joinServing();
  }
  // Waits until every request asked so far was served to its end.
  void joinServing() {
    for (auto& t : serving) t.join();
    serving.clear();
  }

  // A asks R, over `from`, for `target`: the answer A reads. A granted
  // pair keeps running on a thread of its own; its ends are kept.
  Msg ask(const std::shared_ptr<Link>& from, const std::string& target) {
    auto pair = streamPair();
    EXPECT_TRUE(pair);
    std::shared_ptr<Stream> atR(std::move(pair.value().second));
    std::shared_ptr<Stream> atA(std::move(pair.value().first));
    atA->setDeadline(Clock::now() + kPatience);
    serving.emplace_back([this, from, atR, target] { relay->serveRelay(*from, atR, target); });
    auto m = readMsg(*atA);
    EXPECT_TRUE(m) << m.error().message();
    near.push_back(atA);
    return m ? m.value() : Msg{};
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Link>> links;
  std::unique_ptr<Relay> relay;
  std::vector<std::shared_ptr<Stream>> near;
  std::vector<std::thread> serving;
};

TEST(Relay, RefusesWhatItMayNotOrCannotRelay) {
  struct Case {
    const char* name;
    const char* target;
    bool fromRelayed;                // A's link to R is itself relayed
    std::shared_ptr<Link> toTarget;  // R's link to T
    const char* want;
  };
  const Case cases[] = {
      {"to the requester itself", "aaaa", false, nullptr, kCannotRelay},
      {"to the relay", "rrrr", false, nullptr, kCannotRelay},
      {"to a device not on the account", "zzzz", false, nullptr, kCannotRelay},
      {"over a relayed link", "tttt", true, std::make_shared<PipeLink>("tttt", direct()), kCannotRelay},
      {"without a link to the target", "tttt", false, nullptr, kNotReachableHere},
      {"with only a relayed link to the target", "tttt", false, std::make_shared<PipeLink>("tttt", relayedPath("cccc")),
       kNotReachableHere},
      {"when no stream to the target opens", "tttt", false, std::make_shared<PipeLink>("tttt", direct(), false),
       kNotReachableHere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld w;
    if (c.toTarget) w.links["tttt"] = c.toTarget;
    auto from = std::make_shared<PipeLink>("aaaa", c.fromRelayed ? relayedPath("cccc") : direct());
    Msg m = w.ask(from, c.target);
    EXPECT_EQ(m.T, "err");
    EXPECT_EQ(m.Err, c.want);
    // The refusal closes A's stream.
    auto more = readMsg(*w.near.back());
    ASSERT_FALSE(more);
    EXPECT_TRUE(more.error().is(kErrEOF)) << more.error().message();
    w.joinServing();
    EXPECT_EQ(w.relay->pairsRunning(), 0u);
  }
}

TEST(Relay, BoundsPairsPerRequesterAndInAll) {
  RelayWorld w(2, 3);
  auto toT = std::make_shared<PipeLink>("tttt", direct());
  w.links["tttt"] = toT;
  auto fromA = std::make_shared<PipeLink>("aaaa", direct());
  auto fromB = std::make_shared<PipeLink>("bbbb", direct());
  auto fromC = std::make_shared<PipeLink>("cccc", direct());
  std::vector<std::unique_ptr<FdStream>> atT;
  auto granted = [&](const std::shared_ptr<Link>& from) {
    Msg m = w.ask(from, "tttt");
    if (m.T != "ok") return m.Err;
    auto t = toT->far();
    EXPECT_TRUE(t);
    if (!t) return std::string("no stream at T");
    t->setDeadline(Clock::now() + kPatience);
    auto hello = readMsg(*t);
    EXPECT_TRUE(hello);
    if (hello) {
      EXPECT_EQ(hello->Kind, "relayed");
      EXPECT_EQ(hello->From, from->peer());
    }
    atT.push_back(std::move(t));
    return std::string("ok");
  };
  EXPECT_EQ(granted(fromA), "ok");
  EXPECT_EQ(granted(fromA), "ok");
  EXPECT_EQ(granted(fromA), kNotReachableHere);  // A's third
  EXPECT_EQ(granted(fromB), "ok");
  EXPECT_EQ(granted(fromC), kNotReachableHere);  // the fourth in all
  EXPECT_EQ(w.relay->pairsRunning(), 3u);
  // One of A's pairs ends at T: its place is given back.
  atT.front()->close();
  for (int i = 0; i < 2000 && w.relay->pairsRunning() != 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(w.relay->pairsRunning(), 2u);
  EXPECT_EQ(granted(fromC), "ok");
}

TEST(Relay, DefaultBoundRefusesTheNinthPairOfOneRequester) {
  RelayWorld w;
  auto toT = std::make_shared<PipeLink>("tttt", direct());
  w.links["tttt"] = toT;
  auto fromA = std::make_shared<PipeLink>("aaaa", direct());
  for (size_t i = 0; i < kRelayPairsPerRequester; ++i) EXPECT_EQ(w.ask(fromA, "tttt").T, "ok") << i;
  Msg ninth = w.ask(fromA, "tttt");
  EXPECT_EQ(ninth.T, "err");
  EXPECT_EQ(ninth.Err, kNotReachableHere);
  // Another requester is still served.
  EXPECT_EQ(w.ask(std::make_shared<PipeLink>("bbbb", direct()), "tttt").T, "ok");
}

// A stream that counts its closes.
class CountingStream final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  void close() override {
    ++closes;
    ForwardingStream::close();
  }
  std::atomic<int> closes{0};
};

TEST(Splice, CopiesBothWaysAndClosesBothEndsOnce) {
  // How one side ends the pair: a clean end of its data, or a reset.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end of data");
    auto xs = streamPair().value();
    auto ys = streamPair().value();
    CountingStream x(std::move(xs.first)), y(std::move(ys.first));
    FdStream& xPeer = *xs.second;
    FdStream& yPeer = *ys.second;
    xPeer.setDeadline(Clock::now() + kPatience);
    yPeer.setDeadline(Clock::now() + kPatience);
    std::thread t([&] { splice(x, y); });

    // Both ways at once, more than a copy buffer each, in order.
    std::string toY(3 * kSpliceBuffer + 17, '\0'), toX(2 * kSpliceBuffer + 5, '\0');
    for (size_t i = 0; i < toY.size(); ++i) toY[i] = static_cast<char>(i * 7);
    for (size_t i = 0; i < toX.size(); ++i) toX[i] = static_cast<char>(i * 13);
    std::thread w1([&] { EXPECT_TRUE(xPeer.write(asBytes(toY))); });
    std::thread w2([&] { EXPECT_TRUE(yPeer.write(asBytes(toX))); });
    std::string gotY(toY.size(), '\0'), gotX(toX.size(), '\0');
    EXPECT_TRUE(readFull(yPeer, std::span<uint8_t>(reinterpret_cast<uint8_t*>(gotY.data()), gotY.size())));
    EXPECT_TRUE(readFull(xPeer, std::span<uint8_t>(reinterpret_cast<uint8_t*>(gotX.data()), gotX.size())));
    w1.join();
    w2.join();
    EXPECT_TRUE(gotY == toY);
    EXPECT_TRUE(gotX == toX);

    // One end goes: the other end sees the pair end too.
    if (reset) {
      xPeer.close();
    } else {
      ASSERT_TRUE(xPeer.closeWrite());
    }
    uint8_t b[1];
    auto n = yPeer.read(b);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(kErrEOF)) << n.error().message();
    t.join();
    EXPECT_EQ(x.closes, 1);
    EXPECT_EQ(y.closes, 1);
  }
}

// A device list that trusts exactly the identities given.
TrustFunc trustOnly(std::vector<IdentityRef> ids) {
  return [ids](const std::string& id, const Ed25519Pub& pub) {
    for (const auto& i : ids) {
      if (i->id() == id && i->pub() == pub) return true;
    }
    return false;
  };
}

// One end of a relayed link (A or T) with its own relay object.
struct End {
  End(IdentityRef id, TrustFunc trust) : id(std::move(id)) {
    RelayHooks h;
    h.self = this->id->id();
    h.listed = [](const std::string&) { return true; };
    h.link = [](const std::string&) { return nullptr; };
    h.links = [] { return std::vector<std::shared_ptr<Link>>{}; };
    h.offersRelayTo = [](const std::string&, const std::string&) { return false; };
    h.deviceName = [](const std::string& id) { return "N-" + id.substr(0, 4); };
    h.tlsConfig = [creds = TlsCredentials::make(this->id).value(), trust](const std::string& expected) {
      return Result<TLSConfig>(TLSConfig{creds, expected, trust});
    };
    h.addLink = [this](std::shared_ptr<Link> l) { linked.offer(std::move(l)); };
    relay = std::make_unique<Relay>(std::move(h));
  }
  IdentityRef id;
  OneSlot<std::shared_ptr<Link>> linked;
  std::unique_ptr<Relay> relay;
};

// R coalesces: the opening message to T and the first bytes of A's TLS
// greeting go out in one write, so T's side receives them together. The
// greeting still reaches T's handshake, and A and T end up with one link.
TEST(Relay, GreetingRightBehindTheOpeningMessageReachesTheHandshake) {
  IdentityRef a = testing::seededIdentity(1), r = testing::seededIdentity(2), t = testing::seededIdentity(3);
  TrustFunc account = trustOnly({a, r, t});
  End atA(a, account), atT(t, account);

  // The R-T link: a multiplexer over a socket pair, as in a real link.
  auto rt = streamPair().value();
  auto rSess = MuxSession::start(std::shared_ptr<Stream>(std::move(rt.first)), MuxRole::Client).value();
  auto tSess = MuxSession::start(std::shared_ptr<Stream>(std::move(rt.second)), MuxRole::Server).value();
  auto aToR = std::make_shared<PipeLink>(r->id(), direct());
  PipeLink rToT(r->id(), direct());  // T's view of its link from R

  Status dialed = Error("not run");
  std::thread dialer([&] { dialed = atA.relay->dialViaRelay(*aToR, t->id()); });

  // R: takes A's request, answers, and reads the start of A's greeting.
  std::shared_ptr<Stream> fromA(aToR->far());
  ASSERT_TRUE(fromA);
  fromA->setDeadline(Clock::now() + kPatience);
  auto ask = readMsg(*fromA);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->Kind, "relay");
  EXPECT_EQ(ask->To, t->id());
  Msg ok;
  ok.T = "ok";
  ASSERT_TRUE(writeMsg(*fromA, ok));
  uint8_t greeting[16 << 10];
  auto n = fromA->read(greeting);
  ASSERT_TRUE(n);
  fromA->setDeadline(kNoDeadline);
  Msg hello = openMsg("relayed");
  hello.From = a->id();
  const std::string helloText = encodeMsg(hello);
  std::string both{char(0), char(0), char(helloText.size() >> 8), char(helloText.size())};
  both += helloText;
  both.append(reinterpret_cast<char*>(greeting), n.value());
  std::shared_ptr<Stream> toT(rSess->open(kPatience).value());
  ASSERT_TRUE(toT->write(asBytes(both)));
  std::thread copier([&] { splice(*fromA, *toT); });

  // T: the dispatcher reads the opening message, then hands the stream on.
  std::shared_ptr<Stream> atTStream(tSess->accept().value());
  auto open = readMsg(*atTStream, kOpenMsgLimits);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Kind, "relayed");
  atT.relay->acceptRelayed(rToT, atTStream, open->From);

  dialer.join();
  ASSERT_TRUE(dialed) << dialed.error().message();
  auto la = atA.linked.wait(kPatience), lt = atT.linked.wait(kPatience);
  ASSERT_TRUE(la && lt);
  EXPECT_EQ((*la)->id(), (*lt)->id());
  EXPECT_EQ((*la)->peer(), t->id());
  EXPECT_EQ((*lt)->peer(), a->id());
  EXPECT_EQ((*la)->path(), relayedPath(r->id()));
  EXPECT_EQ((*lt)->path(), relayedPath(r->id()));

  // A stream over the relayed link carries bytes end to end.
  auto s = (*la)->open(kPatience);
  ASSERT_TRUE(s);
  ASSERT_TRUE(writeMsg(*s.value(), openMsg("ping")));
  auto got = (*lt)->accept();
  ASSERT_TRUE(got);
  got.value()->setDeadline(Clock::now() + kPatience);
  auto ping = readMsg(*got.value());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Kind, "ping");

  // The relay's streams end with the link: the copies end.
  (*la)->close();
  EXPECT_TRUE((*lt)->done().wait(kPatience));
  rSess->close();
  copier.join();
  (*lt)->close();
}

TEST(Relay, RelayedStreamOverARelayedLinkIsClosedWithoutAHandshake) {
  End atT(testing::seededIdentity(3), trustOnly({}));
  auto pair = streamPair().value();
  PipeLink viaRelay("rrrr", relayedPath("cccc"));
  atT.relay->acceptRelayed(viaRelay, std::shared_ptr<Stream>(std::move(pair.first)), "aaaa");
  pair.second->setDeadline(Clock::now() + kPatience);
  uint8_t b[1];
  auto n = pair.second->read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(kErrEOF)) << n.error().message();
  EXPECT_FALSE(atT.linked.take());
}

TEST(Relay, CandidatesAreDirectLinksWhosePeerOffersToReachTheTarget) {
  RelayHooks h;
  std::vector<std::shared_ptr<Link>> links = {
      std::make_shared<PipeLink>("good", direct()), std::make_shared<PipeLink>("tttt", direct()),  // the target itself
      std::make_shared<PipeLink>("relayed", relayedPath("good")),                                  // not direct
      std::make_shared<PipeLink>("silent", direct()),                                              // does not offer
  };
  h.links = [&] { return links; };
  h.offersRelayTo = [](const std::string& peer, const std::string& target) {
    return target == "tttt" && peer != "silent";
  };
  Relay relay(std::move(h));
  auto got = relay.relayCandidates("tttt");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->peer(), "good");
  EXPECT_TRUE(relay.relayCandidates("nobody").empty());
}

TEST(RelayDialer, TriesEachCandidateLoggingFailuresUnlessNoPeerRelay) {
  testing::LogCapture log;
  std::vector<std::shared_ptr<Link>> cands = {std::make_shared<PipeLink>("r1", direct()),
                                              std::make_shared<PipeLink>("r2", direct())};
  std::vector<std::string> asked;
  std::map<std::string, int> ranks;
  RelayDialer::Hooks h;
  h.candidates = [&](const std::string&) { return cands; };
  h.dial = [&](Link& via, const std::string& id) -> Status {
    asked.push_back(via.peer() + ">" + id);
    if (via.peer() == "r1") return Error(kNotReachableHere);
    return {};
  };
  h.linkRank = [&](const std::string& id) { return ranks[id]; };
  h.deviceName = [](const std::string& id) { return "N-" + id; };
  Device tess;
  tess.ID = "tttt";
  tess.Name = "Tess";

  RelayDialer d(h, false);
  EXPECT_EQ(d.rank(), 40);
  EXPECT_TRUE(d.relays());
  EXPECT_TRUE(d.due(tess, Clock::now()));
  EXPECT_TRUE(d.dial(tess, Clock::now() + 30s));
  EXPECT_EQ(asked, (std::vector<std::string>{"r1>tttt", "r2>tttt"}));
  EXPECT_EQ(log.count("relay to Tess via N-r1: not reachable from here"), 1);

  // Every candidate fails: the last failure is the result.
  cands.pop_back();
  Status st = d.dial(tess, Clock::now() + 30s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kNotReachableHere);

  // Not due with a link already (a relayed one is never stacked), nor with
  // NoPeerRelay.
  ranks["tttt"] = 2;
  EXPECT_FALSE(d.due(tess, Clock::now()));
  ranks["tttt"] = 0;
  RelayDialer off(h, true);
  EXPECT_FALSE(off.due(tess, Clock::now()));
}

}  // namespace
}  // namespace qlm
