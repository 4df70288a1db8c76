// quillmoor-service under load: how many signed-in WebSocket sessions the
// service holds, its memory per session, how many signals per second it
// passes between them, and how long a device's sign-in to the mesh takes
// meanwhile. The service runs as its own processes (the real program, 2
// network threads each) on 127.0.0.1, over SQLite or a throw-away
// PostgreSQL cluster; with two processes on PostgreSQL the two devices of
// each account connect to different ones, so every signal crosses between
// them. Accounts of two devices each are written into the database first.
// One client thread drives every session from several loopback source
// addresses, so the figures are lower bounds on this shared 2-core machine.
// The service passes at most 100 signals per device in any 10 s, so each
// session keeps `window` signals in flight but sends no more than `rate`
// per second; the signal figure is therefore at most sessions x rate, and
// it is the service's capacity when that is more than it passes. Sign-ins
// are then timed while the sessions send `load` signals a second in all
// (a load the service is meant to carry, not the most it can pass: at
// capacity every message, a sign-in's too, waits behind those in flight).
// Progress goes to standard error, one line per phase.
//
//   bench_service [--sessions N] [--seconds S] [--window W] [--rate R]
//                 [--load L] [--db sqlite|postgresql] [--instances 1|2]
//                 [--connect-seconds S]
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <numeric>
#include <string>
#include <thread>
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

// CPU seconds (user and system) a process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = stat.rfind(')');  // the command name may hold spaces
  if (p == std::string::npos) return 0;
  std::istringstream rest(stat.substr(p + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the PostgreSQL server under `dataDir` (the postmaster and
// every backend it forked), 0 when it is not running.
double pgCpuSeconds(const std::string& dataDir) {
  std::ifstream pidFile(dataDir + "/postmaster.pid");
  long master = 0;
  if (!(pidFile >> master) || master <= 0) return 0;
  double sum = cpuSeconds(static_cast<pid_t>(master));
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = stat.rfind(')');
    if (p == std::string::npos) continue;
    std::istringstream rest(stat.substr(p + 2));
    std::string state;
    long parent = 0;
    if (rest >> state >> parent && parent == master) sum += cpuSeconds(static_cast<pid_t>(std::stol(name)));
  }
  return sum;
}

// Writes `n` devices, two per account, straight into the service's store.
std::vector<Dev> provision(const std::string& database, size_t n) {
  auto store = svc::openStore(database, 1);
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
  SteadyClock::time_point started;
  double readySeconds = 0;  // from connecting to "ready"

  void start(const tcp::endpoint& ep);
  void send(std::string text) {
    if (closed) return;
    out_.push_back(std::move(text));
    if (!writing_) writeNext();
  }
  // Sends one signal to the partner now if this device's allowance has a
  // token, else owes it; returns whether some are still owed.
  bool pumpSignal(SteadyClock::time_point now);
  int owed = 0;
  bool waiting = false;  // in Bench::waiting
  double tokens = 0;
  SteadyClock::time_point refilled;
  bool ready = false;
  bool closed = false;
  size_t index() const { return i_; }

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
  std::vector<tcp::endpoint> eps;  // one per service process
  size_t loadDevices = 0;          // devices connected by launchMore; the rest sign in under load
  size_t ready = 0, failed = 0, inFlight = 0, next = 0, maxInFlight = 256;
  bool pumping = false;
  uint64_t signals = 0, refused = 0;
  double rate = 9, burst = 4;          // each device's signal allowance here
  std::deque<size_t> waiting;          // sessions owing signals, oldest first
  void owe(Session& s, SteadyClock::time_point now) {
    ++s.owed;
    if (s.pumpSignal(now) && !s.waiting) {
      s.waiting = true;
      waiting.push_back(s.index());
    }
  }
  // Pays owed signals as the allowances refill; every session refills at
  // the same rate, so the oldest waiter is the first that can send.
  void payOwed() {
    auto now = SteadyClock::now();
    for (size_t n = waiting.size(); n > 0; --n) {
      Session& s = *sessions[waiting.front()];
      waiting.pop_front();
      if (s.pumpSignal(now) && !s.closed) {
        waiting.push_back(s.index());
      } else {
        s.waiting = false;
      }
    }
  }
  std::string signalTo(size_t from) const {
    return R"({"t":"signal","to":")" + devs[devs[from].peer].id + R"(","data":{"t":"offer","sid":"0123456789abcdef"}})";
  }
  void launchMore(net::io_context& ioc) {
    while (inFlight < maxInFlight && next < loadDevices) startOne(ioc);
  }
  void startOne(net::io_context& ioc) {
    auto s = std::make_shared<Session>(ioc, *this, next);
    sessions.push_back(s);
    ++next;
    ++inFlight;
    s->start(eps[s->index() % eps.size()]);
  }
  net::io_context* ioc = nullptr;
};

// Loopback source addresses 127.0.0.2, .3, ...: 20,000 sessions each, so
// that the ephemeral ports of one address are never the bound.
constexpr size_t kPerSourceAddress = 20000;

void Session::start(const tcp::endpoint& ep) {
  started = SteadyClock::now();
  auto& sock = beast::get_lowest_layer(ws_).socket();
  beast::error_code bec;
  sock.open(tcp::v4(), bec);
  if (!bec) {
    // The port is picked at connect time, per destination.
    int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    auto src = net::ip::make_address_v4(0x7f000002u + static_cast<uint32_t>(i_ / kPerSourceAddress));
    sock.bind(tcp::endpoint(src, 0), bec);
  }
  if (bec) return fail();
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

bool Session::pumpSignal(SteadyClock::time_point now) {
  tokens = std::min(b_.burst, tokens + b_.rate * seconds(refilled, now));
  refilled = now;
  while (owed > 0 && tokens >= 1 && !closed) {
    tokens -= 1;
    --owed;
    send(b_.signalTo(i_));
  }
  return owed > 0;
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
      readySeconds = seconds(started, SteadyClock::now());
      ++b_.ready;
      --b_.inFlight;
      b_.launchMore(*b_.ioc);
    } else {
      return fail();
    }
  } else if (text.rfind(R"({"t":"signal")", 0) == 0) {
    ++b_.signals;
    // Every signal is answered with one to the partner while the run lasts.
    if (b_.pumping) b_.owe(*this, SteadyClock::now());
  } else if (text.rfind(R"({"t":"error")", 0) == 0) {
    // A signal over the service's limit: it is not passed on, so this
    // device sends another in its place to keep its window full.
    ++b_.refused;
    if (b_.pumping) b_.owe(*this, SteadyClock::now());
  }
  readNext();
}

}  // namespace

int main(int argc, char** argv) {
  size_t sessions = 10000;
  double runSeconds = 5;
  int window = 4;
  std::string db = "sqlite";
  size_t instances = 1;
  double connectLimit = 60;
  double rate = 9;
  double load = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sessions") sessions = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--seconds") runSeconds = std::strtod(argv[i + 1], nullptr);
    if (a == "--window") window = std::atoi(argv[i + 1]);
    if (a == "--rate") rate = std::strtod(argv[i + 1], nullptr);
    if (a == "--load") load = std::strtod(argv[i + 1], nullptr);
    if (a == "--db") db = argv[i + 1];
    if (a == "--instances") instances = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--connect-seconds") connectLimit = std::strtod(argv[i + 1], nullptr);
  }
  if ((db != "sqlite" && db != "postgresql") || instances < 1 || instances > 2 || (db == "sqlite" && instances > 1)) {
    std::fprintf(stderr, "bench_service: --db sqlite (one process) or postgresql (one or two)\n");
    return 2;
  }
  constexpr size_t kLateSignIns = 40;  // devices that sign in while the load runs
  signal(SIGPIPE, SIG_IGN);
  // Every session is a descriptor here and in a service: raise the limit
  // (as far as the hard limit, or beyond it when allowed), which the
  // service processes inherit.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlimit want{static_cast<rlim_t>(sessions * 2 + 1000), static_cast<rlim_t>(sessions * 2 + 1000)};
  if (want.rlim_cur < rl.rlim_max || setrlimit(RLIMIT_NOFILE, &want) != 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < sessions + kLateSignIns + 100) {
    size_t asked = sessions;
    sessions = rl.rlim_cur > 300 ? rl.rlim_cur - kLateSignIns - 100 : 100;
    std::printf("service sessions capped     %6zu of %zu asked: %llu open files per process is the hard limit here\n",
                sessions, asked, static_cast<unsigned long long>(rl.rlim_max));
  }

  std::string dir = (std::filesystem::temp_directory_path() / ("bench-service-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  std::string database = dir + "/service.db";
  const std::string pgScript = std::string(QLM_SOURCE_DIR) + "/tests/support/pg_cluster.sh";
  const std::string pgDir = dir + "-pg";
  if (db == "postgresql") {
    FILE* p = ::popen((pgScript + " start " + pgDir).c_str(), "r");
    char line[512] = {};
    if (!p || !std::fgets(line, sizeof line, p)) line[0] = 0;
    int rc = p ? ::pclose(p) : -1;
    database = line;
    while (!database.empty() && database.back() == '\n') database.pop_back();
    if (rc != 0 || database.empty()) {
      std::printf("service on postgresql: SKIPPED (no PostgreSQL test cluster)\n");
      std::filesystem::remove_all(dir);
      return 0;
    }
  }
  Bench b;
  auto t0 = SteadyClock::now();
  b.devs = provision(database, sessions + kLateSignIns);
  b.loadDevices = sessions;
  double provisionS = seconds(t0, SteadyClock::now());

  std::vector<testing::SpawnedService> svcs;
  for (size_t k = 0; k < instances; ++k) {
    std::string data = dir + "/svc" + std::to_string(k);
    std::filesystem::create_directories(data);
    svcs.push_back(testing::spawnService(QLM_SERVICE_BIN, {"--listen", "127.0.0.1:0", "--data", data, "--db", database,
                                                           "--threads", "2", "--workers", "2"}));
    if (svcs.back().pid <= 0 || svcs.back().port == 0) {
      std::fprintf(stderr, "bench_service: the service did not start\n");
      return 1;
    }
    b.eps.push_back(tcp::endpoint(net::ip::make_address("127.0.0.1"), svcs.back().port));
  }
  auto totalRss = [&] {
    long sum = 0;
    for (auto& sv : svcs) sum += rssKiB(sv.pid);
    return sum;
  };
  auto totalCpu = [&] {
    double sum = 0;
    for (auto& sv : svcs) sum += cpuSeconds(sv.pid);
    return sum;
  };
  usleep(200000);
  long idleKiB = totalRss();

  net::io_context ioc;
  b.ioc = &ioc;
  b.rate = rate;
  b.burst = 1;
  auto c0 = SteadyClock::now();
  auto said = c0;
  b.launchMore(ioc);
  while (b.ready + b.failed < b.loadDevices && seconds(c0, SteadyClock::now()) < connectLimit) {
    ioc.run_for(std::chrono::milliseconds(100));
    if (seconds(said, SteadyClock::now()) >= 5) {
      said = SteadyClock::now();
      std::fprintf(stderr, "bench_service: %zu of %zu signed in, %zu failed, %zu connecting\n", b.ready, b.loadDevices,
                   b.failed, b.inFlight);
    }
  }
  double connectS = seconds(c0, SteadyClock::now());
  ioc.run_for(std::chrono::milliseconds(500));  // let the last device lists settle
  long heldKiB = totalRss();
  size_t held = b.ready;
  std::fprintf(stderr, "bench_service: %zu signed in after %.1f s (%zu still connecting); signals for %.0f s\n", held,
               connectS, b.inFlight, runSeconds);

  // Runs the client for `s` seconds, paying owed signals as allowances refill.
  auto runPumped = [&](double s) {
    auto until = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
    while (SteadyClock::now() < until) {
      ioc.run_for(std::chrono::milliseconds(5));
      b.payOwed();
    }
  };

  // Signals: each device of a pair keeps `window` signals in flight.
  b.pumping = true;
  auto p0 = SteadyClock::now();
  for (auto& s : b.sessions) {
    if (!s->ready || s->closed) continue;
    s->tokens = 1;
    s->refilled = p0;
    for (int w = 0; w < window; ++w) b.owe(*s, p0);
  }
  runPumped(0.5);  // warm-up
  uint64_t before = b.signals, refusedBefore = b.refused;
  auto s0 = SteadyClock::now();
  const std::string pgData = pgDir + "/data";
  double svcCpu0 = totalCpu(), ownCpu0 = cpuSeconds(getpid()), dbCpu0 = pgCpuSeconds(pgData);
  runPumped(runSeconds);
  double sigS = seconds(s0, SteadyClock::now());
  double svcCpu = (totalCpu() - svcCpu0) / sigS, ownCpu = (cpuSeconds(getpid()) - ownCpu0) / sigS;
  double dbCpu = (pgCpuSeconds(pgData) - dbCpu0) / sigS;
  uint64_t passed = b.signals - before, refused = b.refused - refusedBefore;
  long pumpedKiB = totalRss();

  // Sign-ins under the load asked for, one after another, from a client
  // thread of their own so that they wait for the service, not behind the
  // load's messages in this thread.
  b.rate = held ? load / double(held) : rate;
  runPumped(1);  // the allowances settle at the new rate
  std::fprintf(stderr, "bench_service: %zu sign-ins under %.0f signals/s\n", kLateSignIns, load);
  uint64_t loadBefore = b.signals;
  auto l0 = SteadyClock::now();
  std::vector<double> late;
  size_t lateFailed = 0;
  net::io_context lateIoc;
  Bench lateBench;
  lateBench.devs = b.devs;
  lateBench.eps = b.eps;
  lateBench.next = b.loadDevices;
  lateBench.ioc = &lateIoc;
  std::atomic<bool> lateDone{false};
  std::thread signIns([&] {
    while (lateBench.next < lateBench.devs.size()) {
      lateBench.startOne(lateIoc);
      auto& s = lateBench.sessions.back();
      auto l0 = SteadyClock::now();
      while (!s->ready && !s->closed && seconds(l0, SteadyClock::now()) < 10) {
        lateIoc.run_for(std::chrono::milliseconds(2));
      }
      if (s->ready) {
        late.push_back(s->readySeconds);
      } else {
        ++lateFailed;
      }
    }
    lateDone = true;
  });
  while (!lateDone) runPumped(0.05);
  signIns.join();
  double loadPassed = double(b.signals - loadBefore) / seconds(l0, SteadyClock::now());
  b.pumping = false;
  size_t alive = 0;
  for (auto& s : b.sessions) alive += s->ready && !s->closed;
  for (auto& s : lateBench.sessions) alive += s->ready && !s->closed;

  std::sort(late.begin(), late.end());
  const std::string where = db + (instances > 1 ? ", two processes" : ", one process");
  std::printf(
      "service sessions held       %6zu of %zu (%zu failed) in %.1f s: %.0f sign-ins/s (%s; provisioned in %.1f s)\n",
      held, b.loadDevices, b.failed, connectS, held / connectS, where.c_str(), provisionS);
  std::printf(
      "service memory per session  %6.1f KiB (RSS %.1f MiB idle, %.1f MiB with %zu sessions, %.1f MiB after signals; "
      "%s)\n",
      held ? double(heldKiB - idleKiB) / double(held) : 0.0, idleKiB / 1024.0, heldKiB / 1024.0, held,
      pumpedKiB / 1024.0, where.c_str());
  std::printf(
      "service signals passed      %6.0f /s between %zu sessions (%d in flight, at most %.0f/s per session; %llu "
      "refused), %zu still connected; CPU cores busy: service %.2f (%.1f us a signal), database %.2f (%.1f us a "
      "signal), this client %.2f (%s)\n",
      passed / sigS, held, window, rate, static_cast<unsigned long long>(refused), alive, svcCpu,
      passed ? 1e6 * svcCpu * sigS / double(passed) : 0.0, dbCpu, passed ? 1e6 * dbCpu * sigS / double(passed) : 0.0,
      ownCpu, where.c_str());
  if (!late.empty()) {
    std::printf(
        "service sign-in under load  %6.1f ms median, %.1f ms p90, %.1f ms slowest of %zu (%zu failed) while %.0f "
        "signals/s passed (%.0f/s offered; %s)\n",
        1000 * late[late.size() / 2], 1000 * late[late.size() * 9 / 10], 1000 * late.back(), late.size(), lateFailed,
        loadPassed, load, where.c_str());
  } else {
    std::printf("service sign-in under load  none of %zu signed in within 10 s while %.0f signals/s passed (%s)\n",
                lateFailed, loadPassed, where.c_str());
  }
  std::fflush(stdout);

  for (auto& sv : svcs) kill(sv.pid, SIGTERM);
  for (auto& sv : svcs) waitpid(sv.pid, nullptr, 0);
  ioc.stop();
  b.sessions.clear();
  lateBench.sessions.clear();
  if (db == "postgresql") (void)std::system((pgScript + " stop " + pgDir).c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
