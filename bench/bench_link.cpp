// Throughput of links between two processes on loopback, each printed as a
// ratio to raw TLS between the same two processes measured in the same run
// (the same handshake and certificates, bytes written straight into the
// TLS session):
//   - one stream over TLS and the stream multiplexer (budget >= 0.7x);
//   - 100 streams at once over one link, all bytes together.
// Each figure is the best of a few runs, taken in turns with its floor.
//
//   bench_link [--mib N]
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
#include "bench/stream_bench.h"
#include "tests/support/test_identity.h"

using namespace qlm;

namespace {

constexpr int kRuns = 5;
constexpr int kStreams = 100;

using bench::ack;
using bench::awaitAck;
using bench::config;
using bench::die;
using bench::drain;
using bench::kChunk;
using bench::send;

// ---- the server process: one listener per kind of run ----

void serve(TcpListener& raw, TcpListener& mux, IdentityRef self, IdentityRef peer) {
  const TLSConfig cfg = config(self, peer);
  std::thread rawLoop([&] {
    for (;;) {
      auto c = raw.accept();
      if (!c) return;
      auto tls = tlsHandshake(std::shared_ptr<Stream>(std::move(c.value())), cfg, TlsRole::Server);
      if (!tls) die("tls", tls.error());
      // The client half-closes with close_notify once it has sent all.
      drain(*tls.value());
      ack(*tls.value());
    }
  });
  for (;;) {
    auto c = mux.accept();
    if (!c) break;
    auto link = secureMux(std::shared_ptr<Stream>(std::move(c.value())), cfg, TlsRole::Server, Path{});
    if (!link) die("link", link.error());
    std::vector<std::thread> readers;
    for (;;) {
      auto s = link.value()->accept();
      if (!s) break;  // the client closed the link
      readers.emplace_back([s = std::shared_ptr<Stream>(std::move(s.value()))] {
        drain(*s);
        ack(*s);
      });
    }
    for (auto& t : readers) t.join();
  }
  rawLoop.join();
}

// ---- the client's runs; each gives seconds from the first byte to the last ack ----

double runRaw(int port, const TLSConfig& cfg, uint64_t bytes) {
  auto c = dialTCPConn("127.0.0.1:" + std::to_string(port), std::chrono::seconds(3));
  if (!c) die("dial", c.error());
  auto tls = tlsHandshake(std::shared_ptr<Stream>(std::move(c.value())), cfg, TlsRole::Client);
  if (!tls) die("tls", tls.error());
  auto t0 = Clock::now();
  send(*tls.value(), bytes);
  if (Status st = tls.value()->closeWrite(); !st) die("close", st.error());
  awaitAck(*tls.value());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double runMux(int port, const TLSConfig& cfg, uint64_t bytes, int streams) {
  auto c = dialTCPConn("127.0.0.1:" + std::to_string(port), std::chrono::seconds(3));
  if (!c) die("dial", c.error());
  auto link = secureMux(std::shared_ptr<Stream>(std::move(c.value())), cfg, TlsRole::Client, Path{});
  if (!link) die("link", link.error());
  std::vector<std::unique_ptr<Stream>> ss;
  for (int i = 0; i < streams; ++i) {
    auto s = link.value()->open(std::chrono::seconds(20));
    if (!s) die("open", s.error());
    ss.push_back(std::move(s.value()));
  }
  auto t0 = Clock::now();
  std::vector<std::thread> writers;
  for (auto& s : ss) {
    writers.emplace_back([&s, n = bytes / streams] {
      send(*s, n);
      (void)s->closeWrite();
      awaitAck(*s);
    });
  }
  for (auto& t : writers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ss.clear();
  link.value()->close();
  return secs;
}

void line(const char* what, double mbs, double floorMbs, const char* budget) {
  std::printf("bench_link: %-38s %8.1f MB/s vs raw TLS %8.1f MB/s = %5.2fx%s\n", what, mbs, floorMbs, mbs / floorMbs,
              budget);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[++i], nullptr, 10);
  }
  const uint64_t bytes = mib << 20;
  IdentityRef a = testing::seededIdentity(1), b = testing::seededIdentity(2);
  auto raw = TcpListener::listen("127.0.0.1", 0);
  auto mux = TcpListener::listen("127.0.0.1", 0);
  if (!raw || !mux) die("listen", raw ? mux.error() : raw.error());
  int toChild[2];
  if (::pipe(toChild) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(toChild[1]);
    // The server ends when the parent closes its end of the pipe.
    std::thread watch([&] {
      char c;
      while (::read(toChild[0], &c, 1) > 0) {
      }
      raw.value()->close();
      mux.value()->close();
    });
    serve(*raw.value(), *mux.value(), b, a);
    watch.join();
    std::_Exit(0);
  }
  ::close(toChild[0]);
  const TLSConfig cfg = config(a, b);
  double rawBest = 1e9, oneBest = 1e9, manyBest = 1e9;
  for (int r = 0; r < kRuns; ++r) {
    rawBest = std::min(rawBest, runRaw(raw.value()->port(), cfg, bytes));
    oneBest = std::min(oneBest, runMux(mux.value()->port(), cfg, bytes, 1));
    manyBest = std::min(manyBest, runMux(mux.value()->port(), cfg, bytes, kStreams));
  }
  ::close(toChild[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("bench_link: %llu MiB per run between two processes on loopback, best of %d\n",
              static_cast<unsigned long long>(mib), kRuns);
  line("one stream over TLS + multiplexer", mb / oneBest, mb / rawBest, " (budget >= 0.7x)");
  line("100 streams at once over one link", mb / manyBest, mb / rawBest, "");
  return 0;
}
