// QUIC listeners on claimed birthday sockets, over real loopback sockets:
// a plain IPv4 UDP socket is handed over as the claimed one; the named
// peer dials it from a loop of its own and links, another device of the
// account is refused, junk is dropped; a listener nobody dials and one
// whose link ended are closed (their port is free again), the bound
// refuses more, and close ends the links and joins every thread.
#include "core/wan/birthday_listeners.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/wan/birthday.h"
#include "core/wan/quic_link.h"
#include "tests/unit/wan/link_inbox.h"
#include "tests/support/proc_counts.h"
#include "tests/support/test_identity.h"
#include "tests/unit/wan/test_tls.h"

namespace qlm {
namespace {

using Inbox = testing::LinkInbox;

// A birthday socket as the hard side opens one: IPv4, all addresses, a
// port the system chooses.
std::pair<std::shared_ptr<UniqueFd>, uint16_t> claimedSocket() {
  auto fd = std::make_shared<UniqueFd>(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(fd->get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  EXPECT_EQ(::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);
  return {fd, ntohs(sin.sin_port)};
}

// Whether nothing holds UDP `port` any more (the listener closed its
// socket, every copy of the descriptor included).
bool portFree(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
}

template <class F>
bool eventually(F cond) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (cond()) return true;
  }
  return cond();
}

class BdayListen : public ::testing::Test {
 protected:
  IdentityRef self = testing::seededIdentity(1), peer = testing::seededIdentity(2), other = testing::seededIdentity(3);
  TrustFunc account = testing::trustOnly({self, peer, other});
  Inbox inbox;

  BirthdayListeners::Options options() {
    BirthdayListeners::Options o;
    o.tls = [this](const std::string& expected) -> Result<TLSConfig> {
      return testing::tlsFor(self, account, expected);
    };
    o.onLink = [this](std::shared_ptr<QuicLink> l) { inbox.put(std::move(l)); };
    return o;
  }

  // A device's own loop to dial from.
  std::unique_ptr<UdpLoop> loopOf(IdentityRef id) {
    UdpLoop::Options o;
    o.tls = testing::tlsFor(id, account);
    auto l = UdpLoop::start(UdpSocket::listen(0).value(), std::move(o));
    EXPECT_TRUE(l) << l.error().message();
    return l ? std::move(l.value()) : nullptr;
  }

  Result<std::shared_ptr<QuicLink>> dial(UdpLoop& from, IdentityRef id, uint16_t port) {
    return dialQUIC(from, parseEndpoint("127.0.0.1:" + std::to_string(port)).value(), self->id(),
                    testing::tlsFor(id, account), kNoDeadline);
  }
};

TEST_F(BdayListen, OnlyThePeerGetsIn) {
  BirthdayListeners ls(options());
  auto [sock, port] = claimedSocket();
  // Claimed by a reply, the socket kept the probes' hop limit.
  setTTL(sock->get(), kBirthdayHops);
  UniqueFd watch(dup(sock->get()));
  ASSERT_TRUE(ls.listen(sock, peer->id()));
  sock.reset();
  ASSERT_EQ(ls.ports(), std::vector<uint16_t>{port});
  int ttl = 0;
  socklen_t len = sizeof ttl;
  ASSERT_EQ(getsockopt(watch.get(), IPPROTO_IP, IP_TTL, &ttl, &len), 0);
  EXPECT_EQ(ttl, kNormalHops) << "QUIC from the listener must reach the peer";

  auto otherLoop = loopOf(other);
  auto refused = dial(*otherLoop, other, port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "expected device " + peer->id() + ", got " + other->id());

  // Junk on the socket is dropped; the listener goes on.
  auto peerLoop = loopOf(peer);
  const uint8_t junk[] = {0x1E, 'Q', 'L', 'M', 1, 2, 3};
  ASSERT_TRUE(peerLoop->writeTo(junk, parseEndpoint("127.0.0.1:" + std::to_string(port)).value()));
  auto l = dial(*peerLoop, peer, port);
  ASSERT_TRUE(l) << l.error().message();
  auto in = inbox.wait(5s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->peer(), peer->id());
  EXPECT_EQ(in->id(), l.value()->id());
  EXPECT_EQ(inbox.count(), 0u) << "the other device's connection never became a link";
  EXPECT_EQ(ls.size(), 1u);
}

TEST_F(BdayListen, ListenersCloseWhenTheirLinkEndsOrNoneComes) {
  BirthdayListeners::Options o = options();
  o.wait = 2s;  // time for the handshake on a slow machine
  BirthdayListeners ls(std::move(o));
  auto [linkedSock, linkedPort] = claimedSocket();
  auto [idleSock, idlePort] = claimedSocket();
  ASSERT_TRUE(ls.listen(std::move(linkedSock), peer->id()));
  ASSERT_TRUE(ls.listen(std::move(idleSock), peer->id()));
  auto peerLoop = loopOf(peer);
  auto l = dial(*peerLoop, peer, linkedPort);
  ASSERT_TRUE(l) << l.error().message();
  auto in = inbox.wait(5s);  // held: dropping the link would close it
  ASSERT_TRUE(in);

  // The idle one goes after its wait; the linked one stays while the link
  // lives, past that wait.
  ASSERT_TRUE(eventually([&] { return ls.size() == 1; }));
  EXPECT_TRUE(eventually([&] { return portFree(idlePort); }));
  EXPECT_EQ(ls.ports(), std::vector<uint16_t>{linkedPort});
  EXPECT_FALSE(l.value()->done().fired());

  l.value()->close();
  ASSERT_TRUE(eventually([&] { return ls.size() == 0; }));
  EXPECT_TRUE(eventually([&] { return portFree(linkedPort); }));
}

TEST_F(BdayListen, MoreThanTheBoundAreRefused) {
  BirthdayListeners::Options o = options();
  o.max = 2;
  BirthdayListeners ls(std::move(o));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ls.listen(claimedSocket().first, peer->id()));
  auto [sock, port] = claimedSocket();
  Status st = ls.listen(std::move(sock), peer->id());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrTooManyListeners));
  EXPECT_TRUE(portFree(port)) << "the refused socket is closed";
  EXPECT_EQ(ls.size(), 2u);
}

TEST_F(BdayListen, CloseEndsTheLinksAndJoinsEverything) {
  auto peerLoop = loopOf(peer);
  const int threads0 = testing::threadCount();
  const int fds0 = testing::fdCount();
  auto ls = std::make_unique<BirthdayListeners>(options());
  auto [sock, port] = claimedSocket();
  ASSERT_TRUE(ls->listen(std::move(sock), peer->id()));
  ASSERT_TRUE(ls->listen(claimedSocket().first, peer->id()));
  auto l = dial(*peerLoop, peer, port);
  ASSERT_TRUE(l) << l.error().message();
  auto in = inbox.wait(5s);
  ASSERT_TRUE(in);

  ls->close();
  EXPECT_TRUE(in->done().fired()) << "the accepted link ended with its listener";
  EXPECT_EQ(ls->size(), 0u);
  EXPECT_EQ(testing::threadCount(), threads0);
  EXPECT_TRUE(portFree(port));
  Status late = ls->listen(claimedSocket().first, peer->id());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kErrClosed));
  in.reset();
  ls.reset();
  EXPECT_EQ(testing::fdCount(), fds0);
  // The peer's end hears the close.
  EXPECT_TRUE(l.value()->done().wait(5s));
}

}  // namespace
}  // namespace qlm
