// Throughput of a link relayed through a third computer, against a direct
// link between the same two, in the same run: three processes on loopback
// (A sends, R relays, T receives), each link TLS + multiplexer over TCP.
// A sends one stream of N MiB over its direct link to T, then over its link
// relayed through R (the relay's own request, splice and end-to-end
// handshake); both are timed from the first byte to T's acknowledgement.
// Printed: the best of a few runs of each, their ratio, and the relay
// process's CPU seconds (user + system) per GiB it relayed.
//
//   bench_relay [--mib N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/stream_bench.h"
#include "core/base/crypto.h"
#include "core/base/sync.h"
#include "core/link/msg.h"
#include "core/link/mux_link.h"
#include "core/link/relay.h"
#include "core/link/tcp.h"
#include "tests/support/test_identity.h"

using namespace qlm;

namespace {

constexpr int kRuns = 3;

using bench::ack;
using bench::awaitAck;
using bench::die;
using bench::drain;
using bench::send;

// The three computers of one account.
struct Account {
  IdentityRef a = testing::seededIdentity(1), r = testing::seededIdentity(2), t = testing::seededIdentity(3);
  TLSConfig config(const IdentityRef& self, const std::string& expected) const {
    auto trust = [ids = std::vector<IdentityRef>{a, r, t}](const std::string& id, const Ed25519Pub& pub) {
      for (const auto& i : ids) {
        if (i->id() == id && i->pub() == pub) return true;
      }
      return false;
    };
    return TLSConfig{TlsCredentials::make(self).value(), expected, trust};
  }
};

std::shared_ptr<MuxLink> dialLink(int port, const TLSConfig& cfg) {
  auto c = dialTCPConn("127.0.0.1:" + std::to_string(port), std::chrono::seconds(3));
  if (!c) die("dial", c.error());
  auto l = secureMux(std::shared_ptr<Stream>(std::move(c.value())), cfg, TlsRole::Client, Path{});
  if (!l) die("link", l.error());
  return l.value();
}

// Threads that live until the process ends.
void detach(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// Ends the process once the parent closes its end of the pipe.
void exitWithParent(int fd) {
  detach([fd] {
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    std::_Exit(0);
  });
}

// Every stream of `l` is drained and acknowledged.
void drainStreams(std::shared_ptr<Link> l) {
  for (;;) {
    auto s = l->accept();
    if (!s) return;
    detach([s = std::shared_ptr<Stream>(std::move(s.value()))] {
      drain(*s);
      ack(*s);
    });
  }
}

RelayHooks hooksFor(const Account& acc, const IdentityRef& self) {
  RelayHooks h;
  h.self = self->id();
  h.listed = [&acc](const std::string& id) { return id == acc.a->id() || id == acc.r->id() || id == acc.t->id(); };
  h.links = [] { return std::vector<std::shared_ptr<Link>>{}; };
  h.offersRelayTo = [](const std::string&, const std::string&) { return false; };
  h.deviceName = [](const std::string& id) { return id.substr(0, 4); };
  h.tlsConfig = [&acc, self](const std::string& expected) { return Result<TLSConfig>(acc.config(self, expected)); };
  return h;
}

// T: links from A are drained; links from R carry "relayed" streams, each
// of which becomes a link from A.
[[noreturn]] void target(const Account& acc, TcpListener& ln) {
  RelayHooks h = hooksFor(acc, acc.t);
  h.link = [](const std::string&) { return nullptr; };
  h.addLink = [](std::shared_ptr<Link> l) { detach([l] { drainStreams(l); }); };
  static Relay relay(std::move(h));
  for (;;) {
    auto c = ln.accept();
    if (!c) die("accept", c.error());
    detach([&acc, c = std::shared_ptr<Stream>(std::move(c.value()))] {
      auto l = secureMux(c, acc.config(acc.t, ""), TlsRole::Server, pathFor(Path::Net::tcp, "127.0.0.1:1"));
      if (!l) die("link at T", l.error());
      std::shared_ptr<Link> link = l.value();
      if (link->peer() != acc.r->id()) return drainStreams(link);
      for (;;) {
        auto s = link->accept();
        if (!s) return;
        detach([link, &acc, s = std::shared_ptr<Stream>(std::move(s.value()))] {
          auto open = readMsg(*s, kOpenMsgLimits);
          if (!open || open->Kind != "relayed") die("relayed", open ? Error("not relayed") : open.error());
          relay.acceptRelayed(*link, s, open->From);
        });
      }
    });
  }
}

// R: linked to T at start; serves "relay" streams on the links from A.
[[noreturn]] void relayer(const Account& acc, TcpListener& ln, int targetPort) {
  static std::shared_ptr<Link> toT = dialLink(targetPort, acc.config(acc.r, acc.t->id()));
  detach([] { drainStreams(toT); });
  RelayHooks h = hooksFor(acc, acc.r);
  h.link = [&acc](const std::string& id) { return id == acc.t->id() ? toT : nullptr; };
  h.addLink = [](std::shared_ptr<Link>) {};
  static Relay relay(std::move(h));
  for (;;) {
    auto c = ln.accept();
    if (!c) die("accept", c.error());
    detach([&acc, c = std::shared_ptr<Stream>(std::move(c.value()))] {
      auto l = secureMux(c, acc.config(acc.r, ""), TlsRole::Server, pathFor(Path::Net::tcp, "127.0.0.1:1"));
      if (!l) die("link at R", l.error());
      std::shared_ptr<Link> link = l.value();
      for (;;) {
        auto s = link->accept();
        if (!s) return;
        detach([link, s = std::shared_ptr<Stream>(std::move(s.value()))] {
          auto open = readMsg(*s, kOpenMsgLimits);
          if (!open || open->Kind != "relay") die("relay", open ? Error("not relay") : open.error());
          relay.serveRelay(*link, s, open->To);
        });
      }
    });
  }
}

pid_t spawnChild(const std::function<void()>& child, int toChild[2]) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(toChild[1]);
    exitWithParent(toChild[0]);
    child();
    std::_Exit(0);
  }
  return pid;
}

// CPU seconds (user + system) the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Seconds from the first byte to T's acknowledgement of one stream.
double runStream(Link& l, uint64_t bytes) {
  auto s = l.open(std::chrono::seconds(20));
  if (!s) die("open", s.error());
  auto t0 = Clock::now();
  send(*s.value(), bytes);
  if (Status st = s.value()->closeWrite(); !st) die("close", st.error());
  awaitAck(*s.value());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[++i], nullptr, 10);
  }
  const uint64_t bytes = mib << 20;
  static const Account acc;
  auto lnT = TcpListener::listen("127.0.0.1", 0);
  auto lnR = TcpListener::listen("127.0.0.1", 0);
  if (!lnT || !lnR) die("listen", lnT ? lnR.error() : lnT.error());
  int toChild[2];
  if (::pipe(toChild) != 0) return 1;
  const int portT = lnT.value()->port(), portR = lnR.value()->port();
  pid_t t = spawnChild([&] { target(acc, *lnT.value()); }, toChild);
  pid_t r = spawnChild([&] { relayer(acc, *lnR.value(), portT); }, toChild);
  ::close(toChild[0]);

  // A: a direct link to T, and a link to T relayed through R.
  std::shared_ptr<Link> direct = dialLink(portT, acc.config(acc.a, acc.t->id()));
  std::shared_ptr<Link> toR = dialLink(portR, acc.config(acc.a, acc.r->id()));
  OneSlot<std::shared_ptr<Link>> made;
  RelayHooks h = hooksFor(acc, acc.a);
  h.link = [](const std::string&) { return nullptr; };
  h.addLink = [&](std::shared_ptr<Link> l) { made.offer(std::move(l)); };
  Relay relay(std::move(h));
  if (Status st = relay.dialViaRelay(*toR, acc.t->id()); !st) die("relay", st.error());
  std::shared_ptr<Link> relayed = *made.take();

  double directBest = 1e9, relayedBest = 1e9, relayCpu = 0;
  for (int i = 0; i < kRuns; ++i) {
    directBest = std::min(directBest, runStream(*direct, bytes));
    const double cpu0 = cpuSeconds(r);
    relayedBest = std::min(relayedBest, runStream(*relayed, bytes));
    relayCpu += cpuSeconds(r) - cpu0;
  }
  ::close(toChild[1]);
  int status = 0;
  ::waitpid(t, &status, 0);
  ::waitpid(r, &status, 0);
  const double mb = static_cast<double>(bytes) / 1e6;
  const double gib = static_cast<double>(bytes) * kRuns / static_cast<double>(1ull << 30);
  std::printf("bench_relay: %llu MiB per run, three processes on loopback, best of %d\n",
              static_cast<unsigned long long>(mib), kRuns);
  std::printf("bench_relay: one stream relayed through a third %8.1f MB/s vs direct %8.1f MB/s = %5.2fx\n",
              mb / relayedBest, mb / directBest, directBest / relayedBest);
  std::printf("bench_relay: relay CPU %.2f s per GiB relayed (user + system)\n", relayCpu / gib);
  return 0;
}
