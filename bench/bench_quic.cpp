// Throughput of one stream over a QUIC link between two processes on
// loopback, printed as a ratio to one stream over TCP + TLS + the
// multiplexer between the same two processes in the same run (the same
// certificates; a fresh link per run). The two are run in turns; each
// figure is the best of its runs, and the ratio is also given as the median
// of the ratios of the pairs, with their spread: a machine busy with other
// work moves the pairs apart.
//
//   bench_quic [--mib N] [--runs N] [--only quic|mux]
//
// --only runs one side alone (for a profiler); no ratio is printed then.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base/crypto.h"
#include "core/link/mux_link.h"
#include "core/link/tcp.h"
#include "core/wan/quic_link.h"
#include "core/wan/udp_loop.h"
#include "bench/stream_bench.h"
#include "tests/support/test_identity.h"

using namespace qlm;

namespace {

constexpr int kDefaultRuns = 5;

using bench::ack;
using bench::awaitAck;
using bench::config;
using bench::die;
using bench::drain;
using bench::kChunk;
using bench::send;

// Reads every stream of `l` to its end and acknowledges it, until the link ends.
void serveLink(Link& l) {
  std::vector<std::thread> readers;
  for (;;) {
    auto s = l.accept();
    if (!s) break;
    readers.emplace_back([s = std::shared_ptr<Stream>(std::move(s.value()))] {
      drain(*s);
      ack(*s);
    });
  }
  for (auto& t : readers) t.join();
}

// ---- the server process ----

void serve(TcpListener& mux, UdpSocket udp, IdentityRef self, IdentityRef peer, int stopFd) {
  const TLSConfig cfg = config(self, peer);
  std::vector<std::thread> quicLinks;
  Mutex mu;
  UdpLoop::Options o;
  o.tls = cfg;
  o.onLink = [&](std::shared_ptr<QuicLink> l) {
    MutexLock lock(mu);
    quicLinks.emplace_back([l] { serveLink(*l); });
  };
  auto loop = UdpLoop::start(std::move(udp), o);
  if (!loop) die("udp loop", loop.error());
  std::thread tcp([&] {
    for (;;) {
      auto c = mux.accept();
      if (!c) return;
      auto link = secureMux(std::shared_ptr<Stream>(std::move(c.value())), cfg, TlsRole::Server, Path{});
      if (!link) die("link", link.error());
      serveLink(*link.value());
    }
  });
  char c;
  while (::read(stopFd, &c, 1) > 0) {
  }
  mux.close();
  tcp.join();
  loop.value()->close();
  MutexLock lock(mu);
  for (auto& t : quicLinks) t.join();
}

// ---- the client's runs: seconds from the first byte to the ack ----

double runOne(Link& l, uint64_t bytes) {
  auto s = l.open(std::chrono::seconds(20));
  if (!s) die("open", s.error());
  auto t0 = Clock::now();
  send(*s.value(), bytes);
  if (Status st = s.value()->closeWrite(); !st) die("close", st.error());
  awaitAck(*s.value());
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  l.close();
  return secs;
}

double runMux(int port, const TLSConfig& cfg, uint64_t bytes) {
  auto c = dialTCPConn("127.0.0.1:" + std::to_string(port), std::chrono::seconds(3));
  if (!c) die("dial", c.error());
  auto link = secureMux(std::shared_ptr<Stream>(std::move(c.value())), cfg, TlsRole::Client, Path{});
  if (!link) die("link", link.error());
  return runOne(*link.value(), bytes);
}

double runQuic(UdpLoop& loop, const Endpoint& to, const TLSConfig& cfg, const std::string& peer, uint64_t bytes) {
  auto link = dialQUIC(loop, to, peer, cfg, kNoDeadline);
  if (!link) die("quic dial", link.error());
  return runOne(*link.value(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 256;
  int runs = kDefaultRuns;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[++i];
  }
  const bool doMux = only != "quic", doQuic = only != "mux";
  const uint64_t bytes = mib << 20;
  IdentityRef a = testing::seededIdentity(1), b = testing::seededIdentity(2);
  auto mux = TcpListener::listen("127.0.0.1", 0);
  if (!mux) die("listen", mux.error());
  auto udp = UdpSocket::listen(0);
  if (!udp) die("listen udp", udp.error());
  const auto to = parseEndpoint("127.0.0.1:" + std::to_string(udp.value().port())).value();
  int toChild[2];
  if (::pipe(toChild) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(toChild[1]);
    // The server ends when the parent closes its end of the pipe.
    serve(*mux.value(), std::move(udp.value()), b, a, toChild[0]);
    std::_Exit(0);
  }
  ::close(toChild[0]);
  { UdpSocket drop = std::move(udp.value()); }  // the child's socket now
  const TLSConfig cfg = config(a, b);
  auto loop = UdpLoop::start(UdpSocket::listen(0).value(), UdpLoop::Options{cfg, false, false, nullptr, nullptr});
  if (!loop) die("udp loop", loop.error());
  double muxBest = 1e9, quicBest = 1e9;
  std::vector<double> ratios;
  for (int r = 0; r < runs; ++r) {
    const double m = doMux ? runMux(mux.value()->port(), cfg, bytes) : 0;
    const double q = doQuic ? runQuic(*loop.value(), to, cfg, b->id(), bytes) : 0;
    if (doMux) muxBest = std::min(muxBest, m);
    if (doQuic) quicBest = std::min(quicBest, q);
    if (doMux && doQuic) ratios.push_back(m / q);
  }
  loop.value()->close();
  ::close(toChild[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("bench_quic: %llu MiB per run between two processes on loopback, best of %d\n",
              static_cast<unsigned long long>(mib), runs);
  if (!doMux || !doQuic) {
    const double best = doQuic ? quicBest : muxBest;
    std::printf("bench_quic: %-38s %8.1f MB/s\n", doQuic ? "one stream over a QUIC link" : "TCP + TLS + multiplexer",
                mb / best);
    return 0;
  }
  std::printf("bench_quic: %-38s %8.1f MB/s vs TCP + TLS + multiplexer %8.1f MB/s = %5.2fx\n",
              "one stream over a QUIC link", mb / quicBest, mb / muxBest, muxBest / quicBest);
  std::sort(ratios.begin(), ratios.end());
  std::printf("bench_quic: %-38s %5.2fx (pairs from %.2fx to %.2fx)\n", "median ratio of the pairs",
              ratios[ratios.size() / 2], ratios.front(), ratios.back());
  return 0;
}
