// quillmoor-service under load: how many signed-in WebSocket sessions one
// service process holds, its memory per session, and how many signals per
// second it passes between them. The service runs as its own process (the
// real program, 2 network threads) on 127.0.0.1; accounts of two devices
// each are written into its database first. One client thread drives every
// session, so the figures are lower bounds on this shared 2-core machine.
//
//   bench_service [--sessions N] [--seconds S] [--window W]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/codec.h"
#include "core/base/crypto.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/proto/device_id.h"
#include "core/proto/labels.h"
#include "service/store.h"
#include "tests/support/service_process.h"

namespace {

using namespace qlm;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

struct Dev {
  Ed25519Priv priv{};
  std::string id, account;
  size_t peer = 0;  // index of the other device of its account
};

double seconds(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Writes `n` devices, two per account, straight into the service's store.
std::vector<Dev> provision(const std::string& dbPath, size_t n) {
  auto store = svc::openSqliteStore(dbPath);
  if (!store) {
    std::fprintf(stderr, "bench_service: %s\n", store.error().message().c_str());
    std::exit(1);
  }
  std::vector<Dev> devs(n);
  for (size_t i = 0; i < n; ++i) {
    Ed25519Seed seed{};
    randomBytes(seed);
    devs[i].priv = ed25519FromSeed(seed);
    Ed25519Pub pub{};
    std::copy(devs[i].priv.begin() + 32, devs[i].priv.end(), pub.begin());
    devs[i].id = deviceIDFromPub(pub);
    devs[i].account = strf("acct%06zu", i / 2);
    devs[i].peer = i ^ 1;
    if (i % 2 == 0) {
      (void)store.value()->ensureAccount(
          svc::AccountRecord{devs[i].account, "bench" + std::to_string(i / 2) + "@example.com", "", 1});
    }
    svc::DeviceRecord d{devs[i].account,
                        devs[i].id,
                        pubText(pub),
                        deviceNonce(pub).substr(0, 22),
                        "bench " + std::to_string(i),
                        "linux-server",
                        1,
                        1,
                        0};
    if (!store.value()->putDevice(d)) std::exit(1);
  }
  if (n % 2 == 1) devs.back().peer = n - 1;  // an odd last device talks to itself
  return devs;
}

struct Bench;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(net::io_context& ioc, Bench& b, size_t index) : ws_(ioc), b_(b), i_(index) {}
  void start(const tcp::endpoint& ep);
  void send(std::string text) {
    out_.push_back(std::move(text));
    if (!writing_) writeNext();
  }
  bool ready = false;
  bool closed = false;

 private:
  void readNext() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }
  void onRead(beast::error_code ec);
  void writeNext() {
    if (out_.empty()) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->out_.pop_front();
      if (!ec) self->writeNext();
    });
  }
  void fail();

  websocket::stream<beast::tcp_stream> ws_;
  Bench& b_;
  size_t i_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  bool writing_ = false;
};

struct Bench {
  std::vector<Dev> devs;
  std::vector<std::shared_ptr<Session>> sessions;
  tcp::endpoint ep;
  size_t ready = 0, failed = 0, inFlight = 0, next = 0, maxInFlight = 256;
  bool pumping = false;
  uint64_t signals = 0;
  std::string signalTo(size_t from) const {
    return R"({"t":"signal","to":")" + devs[devs[from].peer].id + R"(","data":{"t":"offer","sid":"0123456789abcdef"}})";
  }
  void launchMore(net::io_context& ioc) {
    while (inFlight < maxInFlight && next < devs.size()) {
      auto s = std::make_shared<Session>(ioc, *this, next);
      sessions.push_back(s);
      ++next;
      ++inFlight;
      s->start(ep);
    }
  }
  net::io_context* ioc = nullptr;
};

void Session::start(const tcp::endpoint& ep) {
  beast::get_lowest_layer(ws_).async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->fail();
    const Dev& d = self->b_.devs[self->i_];
    self->ws_.read_message_max(1 << 20);
    self->ws_.async_handshake("127.0.0.1", "/v1/connect?account=" + d.account + "&device=" + d.id,
                              [self](beast::error_code ec) {
                                if (ec) return self->fail();
                                self->readNext();
                              });
  });
}

void Session::fail() {
  if (closed) return;
  closed = true;
  if (!ready) {
    ++b_.failed;
    --b_.inFlight;
    b_.launchMore(*b_.ioc);
  }
}

void Session::onRead(beast::error_code ec) {
  if (ec) return fail();
  std::string text = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  if (!ready) {
    auto j = parseJson(text);
    std::string t = j && j.value().is_object() ? j.value().value("t", "") : "";
    const Dev& d = b_.devs[i_];
    if (t == "challenge") {
      std::string msg = std::string(kServiceAuthLabel) + j.value().value("nonce", "") + "\n" + d.account + "\n" + d.id;
      send(R"({"t":"auth","sig":")" + base64UrlEncode(ed25519Sign(d.priv, asBytes(msg))) + "\"}");
    } else if (t == "ready") {
      ready = true;
      ++b_.ready;
      --b_.inFlight;
      b_.launchMore(*b_.ioc);
    } else {
      return fail();
    }
  } else if (text.rfind(R"({"t":"signal")", 0) == 0) {
    ++b_.signals;
    // Every signal is answered with one to the partner while the run lasts.
    if (b_.pumping) send(b_.signalTo(i_));
  }
  readNext();
}

}  // namespace

int main(int argc, char** argv) {
  size_t sessions = 10000;
  double runSeconds = 5;
  int window = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sessions") sessions = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--seconds") runSeconds = std::strtod(argv[i + 1], nullptr);
    if (a == "--window") window = std::atoi(argv[i + 1]);
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < sessions + 100) sessions = rl.rlim_cur > 200 ? rl.rlim_cur - 100 : 100;

  std::string dir = (std::filesystem::temp_directory_path() / ("bench-service-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  Bench b;
  auto t0 = SteadyClock::now();
  b.devs = provision(dir + "/service.db", sessions);
  double provisionS = seconds(t0, SteadyClock::now());

  testing::SpawnedService svc = testing::spawnService(
      QLM_SERVICE_BIN, {"--listen", "127.0.0.1:0", "--data", dir, "--threads", "2", "--workers", "2"});
  if (svc.pid <= 0 || svc.port == 0) {
    std::fprintf(stderr, "bench_service: the service did not start\n");
    return 1;
  }
  usleep(200000);
  long idleKiB = rssKiB(svc.pid);

  net::io_context ioc;
  b.ioc = &ioc;
  b.ep = tcp::endpoint(net::ip::make_address("127.0.0.1"), svc.port);
  auto c0 = SteadyClock::now();
  b.launchMore(ioc);
  // Connect for at most 25 s.
  while (b.ready + b.failed < b.devs.size() && seconds(c0, SteadyClock::now()) < 25) {
    ioc.run_for(std::chrono::milliseconds(100));
  }
  double connectS = seconds(c0, SteadyClock::now());
  ioc.run_for(std::chrono::milliseconds(500));  // let the last device lists settle
  long heldKiB = rssKiB(svc.pid);

  // Signals: each device of a pair keeps `window` signals in flight.
  b.pumping = true;
  for (size_t i = 0; i < b.sessions.size(); ++i) {
    if (!b.sessions[i]->ready || b.sessions[i]->closed) continue;
    for (int w = 0; w < window; ++w) b.sessions[i]->send(b.signalTo(i));
  }
  ioc.run_for(std::chrono::milliseconds(500));  // warm-up
  uint64_t before = b.signals;
  auto s0 = SteadyClock::now();
  ioc.run_for(std::chrono::milliseconds(static_cast<long>(runSeconds * 1000)));
  double sigS = seconds(s0, SteadyClock::now());
  uint64_t passed = b.signals - before;
  b.pumping = false;
  size_t alive = 0;
  for (auto& s : b.sessions) alive += s->ready && !s->closed;

  std::printf(
      "service sessions held       %6zu of %zu (%zu failed) in %.1f s: %.0f sign-ins/s (provisioned in %.1f s)\n",
      b.ready, b.devs.size(), b.failed, connectS, b.ready / connectS, provisionS);
  std::printf("service memory per session  %6.1f KiB (RSS %.1f MiB idle, %.1f MiB with %zu sessions)\n",
              b.ready ? double(heldKiB - idleKiB) / double(b.ready) : 0.0, idleKiB / 1024.0, heldKiB / 1024.0, b.ready);
  std::printf(
      "service signals passed      %6.0f /s between %zu sessions (%d in flight per session), %zu still connected\n",
      passed / sigS, b.ready, window, alive);
  std::fflush(stdout);

  kill(svc.pid, SIGTERM);
  waitpid(svc.pid, nullptr, 0);
  ioc.stop();
  b.sessions.clear();
  std::filesystem::remove_all(dir);
  return 0;
}
