// The link table on its own, with real TLS links over loopback TCP: which
// of two links to one peer is kept, what ends when a link ends, admission,
// and the dispatch of incoming streams by the kind of their opening
// message.
#include "core/link/link_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/link/lan.h"
#include "core/link/msg.h"
#include "core/link/tcp.h"
#include "tests/support/silent_link.h"
#include "tests/support/test_identity.h"

namespace qlm {
namespace {

constexpr Duration kPatience = std::chrono::seconds(30);  // a bound for stuck runs

class NoTicket final : public HandshakeTicket {
 public:
  void finished() override {}
};

// One computer: a link table and what its hooks saw.
struct Side {
  explicit Side(uint8_t n) : id(testing::seededIdentity(n)) {
    LinkTableHooks h;
    h.admit = [this](const std::string& peer) {
      std::lock_guard<std::mutex> lock(mu);
      return std::find(admitted.begin(), admitted.end(), peer) != admitted.end();
    };
    h.trust = [this](const std::string& peer, const Ed25519Pub&) {
      std::lock_guard<std::mutex> lock(mu);
      return std::find(admitted.begin(), admitted.end(), peer) != admitted.end();
    };
    h.myState = [n] {
      PeerState st;
      st.Name = "computer " + std::to_string(n);
      return st;
    };
    h.peerState = [this](const std::string& peer, PeerState st) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back("state " + peer.substr(0, 4) + " " + st.Name);
      changed.send();
    };
    h.linked = [this](const std::string& peer, const Path&) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back("linked " + peer.substr(0, 4));
    };
    h.ended = [this](const std::string& peer, bool current) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(std::string(current ? "ended current " : "ended old ") + peer.substr(0, 4));
      changed.send();
    };
    h.deviceName = [](const std::string& id) { return id.substr(0, 4); };
    table = std::make_unique<LinkTable>(TlsCredentials::make(id).value(), std::nullopt, std::move(h));
  }
  ~Side() { table->close(); }
  void admit(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu);
    admitted.push_back(peer);
  }
  int count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  bool waitFor(const std::function<bool()>& pred) {
    const auto deadline = Clock::now() + kPatience;
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      changed.wait(std::chrono::milliseconds(50));
    }
    return true;
  }

  IdentityRef id;
  std::mutex mu;
  std::vector<std::string> admitted;
  std::vector<std::string> events;
  Wakeup changed;
  std::unique_ptr<LinkTable> table;
};

// `a` dials `b` over loopback TCP; `b` serves the connection as the LAN
// listener does.
Status dial(Side& a, Side& b) {
  auto ln = TcpListener::listen("127.0.0.1", 0).value();
  std::thread srv([&] {
    NoTicket ticket;
    if (auto conn = ln->accept()) b.table->serveTCP(std::shared_ptr<FdStream>(std::move(conn.value())), ticket);
  });
  Status st = a.table->dialTCP("127.0.0.1:" + std::to_string(ln->port()), b.id->id(), std::chrono::seconds(3));
  ln->close();
  srv.join();
  return st;
}

using testing::SilentLink;

TEST(LinkTable, ABetterLinkRetiresTheOlderAndOnlyTheCurrentEntryLeavesWhenItsLinkEnds) {
  Side a(1), b(2);
  const std::string bid = b.id->id(), tag = bid.substr(0, 4);
  a.admit(bid);
  b.admit(a.id->id());
  ASSERT_TRUE(dial(a, b));
  std::shared_ptr<Link> first = a.table->link(bid);
  ASSERT_TRUE(first);
  EXPECT_EQ(a.count("linked " + tag), 1);

  // Same rank, smaller link ID: the new link is better and takes the entry
  // at once; the older one is retired (closed within the 2 s grace, or as
  // soon as the other end closes it).
  auto better = std::make_shared<SilentLink>(bid, std::string(16, '0'));
  a.table->addLink(better);
  EXPECT_EQ(a.table->link(bid), better);
  EXPECT_EQ(a.count("linked " + tag), 2);
  ASSERT_TRUE(first->done().wait(kPatience));
  // The retired link's end leaves the current entry alone.
  ASSERT_TRUE(a.waitFor([&] { return a.count("ended old " + tag) == 1; }));
  EXPECT_EQ(a.table->link(bid), better);
  EXPECT_EQ(a.count("ended current " + tag), 0);

  // The current link's end empties the entry.
  better->close();
  ASSERT_TRUE(a.waitFor([&] { return a.count("ended current " + tag) == 1; }));
  EXPECT_EQ(a.table->link(bid), nullptr);
  EXPECT_TRUE(a.table->links().empty());
}

TEST(LinkTable, ALinkThatIsNotAdmittedOrComesAfterCloseIsClosed) {
  Side a(1);
  const std::string peer = testing::seededIdentity(2)->id();
  auto stranger = std::make_shared<SilentLink>(peer, std::string(16, '1'));
  a.table->addLink(stranger);
  EXPECT_TRUE(stranger->done().fired());
  EXPECT_EQ(a.table->link(peer), nullptr);

  a.admit(peer);
  a.table->close();
  auto late = std::make_shared<SilentLink>(peer, std::string(16, '2'));
  a.table->addLink(late);
  EXPECT_TRUE(late->done().fired());
  EXPECT_EQ(a.table->link(peer), nullptr);
  a.table->join();
}

TEST(LinkTable, StreamsAreDispatchedByTheKindOfTheirOpeningMessage) {
  Side a(1), b(2);
  a.admit(b.id->id());
  b.admit(a.id->id());
  // Each handler answers with its own name and the peer it served.
  for (const char* kind : {"alpha", "beta"}) {
    b.table->setStreamHandler(kind, [kind](const std::string& peer, const Msg& open, std::shared_ptr<Stream> s) {
      Msg m;
      m.T = std::string(kind) + "/" + open.Kind;
      m.P = peer;
      (void)writeMsg(*s, m);
      s->close();
    });
  }
  b.table->setStreamHandler("beta", {});  // removed again: served by nobody
  EXPECT_FALSE(b.table->offersRelay());
  ASSERT_TRUE(dial(a, b));
  std::shared_ptr<Link> l = a.table->link(b.id->id());
  ASSERT_TRUE(l);

  // The control streams each side opens carry the announcements.
  ASSERT_TRUE(b.waitFor([&] { return b.count("state " + a.id->id().substr(0, 4) + " computer 1") >= 1; }));
  ASSERT_TRUE(a.waitFor([&] { return a.count("state " + b.id->id().substr(0, 4) + " computer 2") >= 1; }));

  const struct {
    const char* kind;
    const char* answer;  // "" = closed without an answer
  } cases[] = {{"alpha", "alpha/alpha"}, {"beta", ""}, {"gamma", ""}, {"ping", "pong"}};
  for (const auto& c : cases) {
    auto s = l->open(std::chrono::seconds(20));
    ASSERT_TRUE(s) << c.kind;
    s.value()->setDeadline(Clock::now() + kPatience);
    ASSERT_TRUE(writeMsg(*s.value(), openMsg(c.kind)));
    auto m = readMsg(*s.value());
    if (std::string(c.answer).empty()) {
      EXPECT_FALSE(m) << c.kind;
    } else {
      ASSERT_TRUE(m) << c.kind << ": " << m.error().message();
      EXPECT_EQ(m->T, c.answer);
      if (m->T != "pong") {
        EXPECT_EQ(m->P, a.id->id());
      }
    }
    s.value()->close();
  }
  EXPECT_TRUE(LinkTable::pingLink(*l, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace qlm
