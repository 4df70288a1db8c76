// The hard side's birthday sockets on loopback: hop limit 3 until one
// answers, one reader thread for all, only the session's valid probes
// delivered and only the first per socket, answering and claiming, and
// "cannot open sockets" when the process has no descriptor left, and fewer
// sockets when descriptors are short.
#include "core/wan/birthday_sockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "core/wan/udp_socket.h"
#include "tests/support/proc_counts.h"

namespace qlm {
namespace {

const std::string kPeer = "PPPPPPPPPPPPPPPP";
const SessionID kSid = {1, 1, 2, 3, 5, 8, 13, 21};

int ttlOf(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, IPPROTO_IP, IP_TTL, &v, &len);
  return v;
}

struct Seen {
  Mutex mu;
  CondVar cv;
  std::vector<std::pair<SocketRef, Probe>> got GUARDED_BY(mu);
  Endpoint lastFrom GUARDED_BY(mu);

  void add(SocketRef via, const Endpoint& from, const Probe& p) {
    MutexLock lock(mu);
    got.emplace_back(via, p);
    lastFrom = from;
    cv.notifyAll();
  }
  // Waits until `n` probes came (or 10 s passed) and gives how many came.
  size_t waitFor(size_t n) {
    MutexLock lock(mu);
    const auto until = Clock::now() + 10s;
    while (got.size() < n && Clock::now() < until) cv.waitUntil(lock, until);
    return got.size();
  }
};

TEST(BirthdaySockets, ReadsOnlyTheFirstValidProbeOfEachSocket) {
  Seen seen;
  BirthdaySockets::Options opt;
  opt.sid = kSid;
  opt.peer = kPeer;
  opt.key = Bytes(24, 3);
  opt.count = 8;
  opt.onProbe = [&](SocketRef via, const Endpoint& from, const Probe& p) { seen.add(via, from, p); };
  auto opened = BirthdaySockets::open(opt);
  ASSERT_TRUE(opened) << opened.error().message();
  BirthdaySockets& b = **opened;
  ASSERT_EQ(b.size(), 8u);
  EXPECT_NE(b.port(1), 0);
  EXPECT_NE(b.port(1), b.port(2));
  EXPECT_EQ(b.port(9), 0);

  auto sender = UdpSocket::listen(0);
  ASSERT_TRUE(sender);
  auto to = [&](SocketRef k) { return Endpoint{*parseIP("127.0.0.1"), b.port(k)}; };
  auto send = [&](SocketRef k, const Bytes& d) { ASSERT_TRUE(sender->sendTo(d, to(k))); };

  const Bytes valid = makeProbe(kProbeRequest, kPeer, opt.key, kSid);
  Bytes badMac = valid;
  badMac.back() ^= 1;
  const SessionID otherSid = {9};
  send(3, Bytes{0x1e, 'Q', 'L', 'M'});                                   // not a probe
  send(3, badMac);                                                       // wrong MAC
  send(3, makeProbe(kProbeRequest, kPeer, opt.key, otherSid));           // another session
  send(3, makeProbe(kProbeRequest, "QQQQQQQQQQQQQQQQ", opt.key, kSid));  // another sender
  send(3, makeProbe(3, kPeer, opt.key, kSid));                           // neither request nor reply
  send(3, makeProbe(kProbeReply, kPeer, opt.key, kSid));                 // the first valid one
  ASSERT_EQ(seen.waitFor(1), 1u);
  send(3, valid);  // reading of socket 3 has ended
  send(5, valid);
  ASSERT_EQ(seen.waitFor(2), 2u);
  {
    MutexLock lock(seen.mu);
    EXPECT_EQ(seen.got[0].first, 3);
    EXPECT_EQ(seen.got[0].second.kind, kProbeReply);
    EXPECT_EQ(seen.got[1].first, 5);
    EXPECT_EQ(seen.lastFrom, (Endpoint{*parseIP("127.0.0.1"), sender->port()}));
  }

  // Answering from socket 5 reaches the sender, with the hop limit raised.
  ASSERT_TRUE(b.sendFrom(5, Bytes{1, 2, 3}, seen.lastFrom));
  pollfd pfd{sender->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  std::array<uint8_t, 16> buf;
  auto got = sender->recvFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 3u);
  EXPECT_EQ(got->second.port, b.port(5));

  // Claiming keeps that socket and closes the rest.
  auto other = b.claim(4);
  auto claimed = b.claim(5);
  EXPECT_FALSE(claimed) << "socket 5 was closed by claiming 4";
  ASSERT_TRUE(other);
  EXPECT_EQ(ttlOf(other->get()), kBirthdayHops);
  EXPECT_EQ(b.size(), 0u);
  b.close();
  {
    MutexLock lock(seen.mu);
    EXPECT_EQ(seen.got.size(), 2u);
  }
}

TEST(BirthdaySockets, CannotOpenSockets) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The lowest free descriptor becomes the limit: the next one is refused.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  BirthdaySockets::Options opt;
  opt.count = 4;
  auto r = BirthdaySockets::open(opt);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot open sockets");
}

TEST(BirthdaySockets, LeavesTheReserveToTheRestOfTheProcess) {
  struct Case {
    const char* name;
    long spare;  // descriptors beyond the reader's two and the reserve
    int count;
    size_t opened;  // 0: "cannot open sockets"
  } cases[] = {
      {"fewer than asked for, and the run goes on", 3, 8, 3},
      {"none beyond the reserve: none taken", 0, 8, 0},
      {"more than asked for: the count", 20, 8, 8},
  };
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fdCount lists its own directory descriptor too.
    const long open = testing::fdCount() - 1;
    const rlim_t want = static_cast<rlim_t>(open + 2 + kBirthdayFdReserve + c.spare);
    if (old.rlim_cur != RLIM_INFINITY && want > old.rlim_cur) GTEST_SKIP() << "the soft limit is too low to test";
    rlimit low = old;
    low.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    BirthdaySockets::Options opt;
    opt.count = c.count;
    auto r = BirthdaySockets::open(opt);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    if (c.opened == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "cannot open sockets");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r.value()->size(), c.opened);
    }
  }
}

}  // namespace
}  // namespace qlm
