// Sync between two computers on loopback: two engines in this process,
// linked over TLS and the stream multiplexer on a loopback TCP connection,
// with the real announcements, pull scheduling, sync conversation and
// apply steps.
//
//   - Latency: a file saved on A (written to "<name>.tmp", synced and renamed
//     into place, as editors save) until B renames its copy into place, seen
//     through inotify (IN_MOVED_TO / IN_CLOSE_WRITE of that name) on B's
//     folder. Median and 90th percentile over a series of saves of one
//     file, each a separate change (budget: median under 1.6 s). A file
//     modified less than 1.5 s before a scan is left for a follow-up scan,
//     so nothing is announced before the save is 1.5 s old: the floor is
//     those 1.5 s plus the transfer (from the record on A until in place on
//     B) of the same series with every version dated in the past (which no
//     scan leaves for later). The
//     time until A's scan recorded the save is printed beside it. A third
//     series asks A for a scan the moment each save is 1.5 s old, as a
//     follow-up timed to that rule does.
//   - Cold start: two computers on one LAN (beacons on a veth interface in
//     a network namespace of the bench's own), the second started 0-250 ms
//     after the first sent its start beacon, as when both come up at once:
//     from the second's start until both hold the same link, median and
//     worst over several starts, against a round of beacons (3 s) and as a
//     ratio to the floor, a TCP + TLS dial between two running computers.
//   - Throughput: 10,000 files of 4 KiB (random content, 20 directories)
//     from A to B, as a ratio to rsync --fsync (every received file synced
//     before its rename) through an rsync daemon on loopback, in turns in
//     the same run, on the same file system. Ours is timed from B joining
//     the folder A has indexed (AddFolder, with the link to A already up)
//     until B's index, saved after the last file was renamed into place and
//     the directories synced, lists every file; rsync is the client
//     command's wall time. Best of a few runs each.
//
//   - Big file: one file of 1 GiB (random content) from A to B, with B
//     reaching A over QUIC alone (no TCP listener, a UDP socket) against
//     over TCP + TLS alone, in turns in the same run: each timed from B
//     joining the folder until B's saved index lists the file; the copy is
//     compared with the source after each run. Best and median of the runs,
//     and the median of the pairs' ratios. In the same turns: rsync --fsync
//     of the file through the loopback daemon, and the same bytes over raw
//     TLS between two threads; the TCP pull's median is printed as a ratio
//     to each.
//
//   - Many files: 100,000 files of 1 KiB (--bulk-files) pulled by a new
//     computer from one that has them indexed, each computer an engine in a
//     process of its own (this program started again with --child), timed as above against rsync --fsync in turns;
//     then, both idle for a few seconds (--idle), the resident memory
//     (VmRSS, and the peak VmHWM) of each process, and of the puller started
//     again on its data alone (index loaded, folder scanned).
//
//   bench_sync [--saves N] [--files N] [--runs N] [--big-mib N] [--starts N] [--dir PARENT]
//              [--bulk-files N] [--bulk-runs N] [--idle SECONDS]
//              [--only latency|coldstart|throughput|bigfile|bulk]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app/engine.h"
#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/net_addr.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/sync/folder_peers.h"
#include "core/sync/folder_state.h"
#include "core/sync/index_codec.h"
#include "core/wan/udp_net.h"
#include "core/link/tcp.h"
#include "core/link/tls_session.h"
#include "bench/stream_bench.h"
#include "tests/support/offline_options.h"
#include "tests/support/test_identity.h"
#include "tests/support/test_network.h"

extern char** environ;

using namespace qlm;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderID = "f1";
constexpr int kDirs = 20;
constexpr size_t kSmall = 4096;
// A scan leaves a file modified less than this many seconds before it for a
// later scan.
constexpr double kTooFresh = kMTimeWindow / 1e9;

std::string gBase;  // everything this run writes, removed at the end
std::string gLog;   // the engines' log

double since(Clock::time_point t0, Clock::time_point t1 = Clock::now()) {
  return std::chrono::duration<double>(t1 - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sync: %s%s\n", what.c_str(), gLog.empty() ? "" : ("; log: " + gLog).c_str());
  std::fflush(stderr);
  // Engine threads may still run: leave without destructors.
  std::_Exit(1);
}

void check(const Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error().message());
}

// Waits until `pred` holds, looking every 5 ms; dies after `limit`.
void waitUntil(const char* what, const std::function<bool()>& pred, Duration limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) die(std::string("timed out waiting for ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// How a computer can be reached: its loopback TCP listener, QUIC alone
// (no TCP listener; a UDP socket on a port the system picks), both, or its
// TCP listener on the bench's LAN with beacons.
enum class Ways { tcp, quic, both, lan };

// The bench's LAN: a veth interface in the bench's network namespace.
constexpr const char* kLanIP = "10.201.0.1";
bool gLan = false;

// One computer: an engine with its own key, data directory and folder
// directory, listening on loopback only.
struct Computer {
  Computer(uint8_t seedByte, std::string name, const std::string& dir, Ways ways = Ways::tcp, bool startNow = true)
      : name(std::move(name)), ways(ways) {
    id = testing::seededIdentity(seedByte);
    data = joinPath(dir, "data");
    folder = joinPath(dir, "Shared");
    check(mkdirAll(data, 0700), "data directory");
    check(mkdirAll(folder, 0755), "folder");
    EngineOptions o = testing::offlineEngineOptions();
    if (ways != Ways::tcp) {
      o.UDPPort = kDefaultUDPPort;
      o.AnyPorts = true;
    }
    if (ways == Ways::quic) o.LANPort = -1;
    if (ways == Ways::lan) {
      o.LANHost = kLanIP;
      o.NoLANBeacons = false;
    }
    o.DataDir = data;
    o.DeviceIdentity = id;
    Config cfg;
    cfg.DeviceID = id->id();
    cfg.Name = this->name;
    cfg.path = joinPath(data, "config.json");
    eng = Engine::newEngine(std::move(o), std::move(cfg));
    if (startNow) start();
  }
  void start() { check(eng->start(), "engine start"); }
  ~Computer() { eng->stop(); }
  Device device() const {
    Device d = testing::deviceFor(*id, name);
    // Listed online, as the mesh service lists a computer reached over QUIC.
    d.Online = ways == Ways::quic || ways == Ways::both;
    return d;
  }
  void addFolder() { check(eng->addFolder(Folder{kFolderID, "Shared", folder, ""}), "add folder"); }
  std::shared_ptr<FolderState> state() { return eng->folderState(kFolderID); }
  bool offered(const std::string& by) {
    for (const NetFolder& nf : eng->networkFolders()) {
      if (nf.ID == kFolderID && nf.FromID == by && nf.Reachable) return true;
    }
    return false;
  }

  std::string name, data, folder;
  Ways ways;
  IdentityRef id;
  std::unique_ptr<Engine> eng;
};

// B dials A: over QUIC when B has no TCP listener, else over TCP.
void link(Computer& a, Computer& b) {
  std::vector<Device> list = {a.device(), b.device()};
  a.eng->setDevices(list);
  b.eng->setDevices(list);
  if (b.ways == Ways::quic) {
    auto udpA = a.eng->udp();
    auto udpB = b.eng->udp();
    if (!udpA || !udpB) die("no UDP socket");
    const Endpoint to{*parseIP("127.0.0.1"), udpA->port()};
    check(udpB->dialQUIC(to, a.id->id(), Clock::now() + std::chrono::seconds(8)), "dial quic");
    return;
  }
  check(b.eng->dialTCP("127.0.0.1:" + std::to_string(a.eng->lanPort()), a.id->id(), std::chrono::seconds(5)), "dial");
}

// An inotify descriptor watching one directory.
class DirWatch {
 public:
  DirWatch(const std::string& dir, uint32_t mask) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), mask) < 0) die("inotify " + dir + ": " + errnoText(errno));
  }
  ~DirWatch() { ::close(fd_); }
  // Waits up to `wait` for events; true when one named `name` arrived.
  bool waitFor(const std::string& name, Duration wait) {
    pollfd p{fd_, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    if (::poll(&p, 1, ms) <= 0) return false;
    alignas(inotify_event) char buf[8192];
    bool hit = false;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* q = buf; q < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(q);
        q += sizeof(inotify_event) + ev->len;
        if (ev->len && name == ev->name) hit = true;
      }
    }
    return hit;
  }

 private:
  int fd_ = -1;
};

std::string randomText(size_t n) {
  Bytes b = randomBytes(n);
  return std::string(b.begin(), b.end());
}

// ---- latency ----

struct Series {
  std::vector<double> total;     // save -> in place on B
  std::vector<double> recorded;  // save -> recorded by A's scan (new generation)
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t k = (v.size() * 9 + 9) / 10;  // nearest rank
  return v[std::max<size_t>(k, 1) - 1];
}

// Saves as editors do: the new version written to "<path>.tmp" (a name the
// scan ignores), synced, then renamed over the file. `mtime` (ns), when not
// 0, dates the new version.
void save(const std::string& path, const std::string& content, int64_t mtime) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create " + tmp + ": " + errnoText(errno));
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) || ::fsync(fd) != 0) {
    die("write " + tmp + ": " + errnoText(errno));
  }
  if (mtime != 0) {
    struct timespec ts[2] = {{mtime / 1'000'000'000, mtime % 1'000'000'000},
                             {mtime / 1'000'000'000, mtime % 1'000'000'000}};
    ::futimens(fd, ts);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) die("rename " + tmp + ": " + errnoText(errno));
}

enum class SaveMode {
  kAsSaved,    // dated when written, as any save
  kDatedBack,  // dated well in the past (2 s apart): no scan leaves it for later as too fresh
  kScanAtOld,  // as saved, and a scan asked for the moment the save is no longer too fresh
};

// `saves` saves of one file on A, each timed until B has that version in
// place.
Series saveSeries(Computer& a, Computer& b, const std::string& name, int saves, SaveMode mode) {
  const bool datedBack = mode == SaveMode::kDatedBack;
  std::shared_ptr<FolderState> fa = a.state();
  const std::string onA = joinPath(a.folder, name), onB = joinPath(b.folder, name);
  DirWatch watch(b.folder, IN_MOVED_TO | IN_CLOSE_WRITE);
  const int64_t firstDate = nowNanos() - (2LL * saves + 60) * 1'000'000'000;
  Series out;
  for (int i = 0; i < saves; ++i) {
    // A new version each time, of a size that differs from the last.
    const std::string content = randomText(1000 + static_cast<size_t>(i % 7) * 531);
    const int64_t gen0 = fa->gen();
    save(onA, content, datedBack ? firstDate + 2LL * i * 1'000'000'000 : 0);
    const auto t0 = Clock::now();
    std::optional<double> onARecorded;
    bool nudged = mode != SaveMode::kScanAtOld;
    for (;;) {
      bool hit = watch.waitFor(name, std::chrono::milliseconds(2));
      const auto t = Clock::now();
      if (!nudged && since(t0, t) >= kTooFresh + 0.005) {
        fa->requestScan();
        nudged = true;
      }
      if (!onARecorded && fa->gen() != gen0) onARecorded = since(t0, t);
      if (hit) {
        auto r = readFile(onB);
        if (r && r.value() == content) {
          out.total.push_back(since(t0, t));
          out.recorded.push_back(onARecorded.value_or(since(t0, t)));
          break;
        }
      }
      if (since(t0) > 60) die(strf("save %d of %s did not reach the other computer within 60 s", i + 1, name.c_str()));
    }
    // Spaced apart, at no fixed phase to the folder tasks' timers.
    uint8_t jitter;
    randomBytes(std::span<uint8_t>(&jitter, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + jitter * 2));
  }
  return out;
}

void latency(int saves) {
  const std::string dir = joinPath(gBase, "latency");
  Computer a(31, "Anna", joinPath(dir, "a")), b(32, "Bea", joinPath(dir, "b"));
  a.addFolder();
  b.addFolder();
  link(a, b);
  // Each folder status reads "Up to date" once the other computer is
  // linked and has announced the folder.
  waitUntil("the link", [&] {
    return a.eng->folderStatus(kFolderID) == kStatusUpToDate && b.eng->folderStatus(kFolderID) == kStatusUpToDate;
  });
  const Series saved = saveSeries(a, b, "notes.txt", saves, SaveMode::kAsSaved);
  const Series floor = saveSeries(a, b, "dated.txt", saves, SaveMode::kDatedBack);
  const Series early = saveSeries(a, b, "early.txt", saves, SaveMode::kScanAtOld);
  auto after = [](const Series& s) {
    std::vector<double> v;
    for (size_t i = 0; i < s.total.size(); ++i) v.push_back(s.total[i] - s.recorded[i]);
    return v;
  };
  const double med = median(saved.total), floorMed = median(floor.total);
  // The transfer: from the record on A until in place on B, for versions
  // no scan left for later.
  const double ruleFloor = kTooFresh + median(after(floor));
  std::printf(
      "bench_sync: save on A -> in place on B (%d saves, temp + rename): median %.3f s, p90 %.3f s; "
      "floor (%.1f s too-fresh rule + transfer) %.3f s: median = %.2fx the floor, %.2fx the budget (1.6 s)\n",
      saves, med, p90(saved.total), kTooFresh, ruleFloor, med / ruleFloor, med / 1.6);
  std::printf(
      "bench_sync:   the same with every version dated in the past (no too-fresh wait): median %.3f s, "
      "p90 %.3f s; recorded -> in place on B (the transfer): median %.3f s\n",
      floorMed, p90(floor.total), median(after(floor)));
  std::printf(
      "bench_sync:   as saved, save -> recorded by A's scan: median %.3f s; recorded -> in place on B "
      "(announce, pull): median %.3f s, p90 %.3f s\n",
      median(saved.recorded), median(after(saved)), p90(after(saved)));
  std::printf(
      "bench_sync:   as saved with a scan asked for once the save is %.1f s old (a follow-up timed to the "
      "too-fresh rule): median %.3f s, p90 %.3f s\n",
      kTooFresh, median(early.total), p90(early.total));
  std::fflush(stdout);
}

// ---- cold start ----

// Waits until `a` and `b` hold one and the same link, looking every
// millisecond; the time taken from `t0`.
double linkedAfter(Computer& a, Computer& b, Clock::time_point t0) {
  for (;;) {
    auto la = a.eng->link(b.id->id());
    auto lb = b.eng->link(a.id->id());
    if (la && lb && la->id() == lb->id()) return since(t0);
    if (since(t0) > 60) die("two computers on one LAN did not link within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void coldStart(int starts) {
  if (!gLan) {
    std::printf("bench_sync: cold start on one LAN: SKIPPED (no network namespace of our own here)\n");
    std::fflush(stdout);
    return;
  }
  std::vector<double> cold, dial;
  for (int i = 0; i < starts; ++i) {
    // Different keys each time, so either computer may have the smaller ID.
    const auto seed = static_cast<uint8_t>(100 + 2 * i);
    const std::string dir = joinPath(gBase, strf("cold%d", i));
    {
      Computer a(seed, "Anna", joinPath(dir, "a"), Ways::lan, false);
      Computer b(static_cast<uint8_t>(seed + 1), "Bea", joinPath(dir, "b"), Ways::lan, false);
      const std::vector<Device> list = {a.device(), b.device()};
      a.eng->setDevices(list);
      b.eng->setDevices(list);
      a.start();
      uint8_t r;
      randomBytes(std::span<uint8_t>(&r, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(r));
      const auto t0 = Clock::now();
      b.start();
      cold.push_back(linkedAfter(a, b, t0));
    }
    {
      // The floor: a dial between two running computers without beacons.
      Computer a(seed, "Anna", joinPath(dir, "fa")), b(static_cast<uint8_t>(seed + 1), "Bea", joinPath(dir, "fb"));
      const std::vector<Device> list = {a.device(), b.device()};
      a.eng->setDevices(list);
      b.eng->setDevices(list);
      const auto t0 = Clock::now();
      check(b.eng->dialTCP("127.0.0.1:" + std::to_string(a.eng->lanPort()), a.id->id(), std::chrono::seconds(5)),
            "dial");
      dial.push_back(linkedAfter(a, b, t0));
    }
    fs::remove_all(dir);
  }
  const double med = median(cold), floor = median(dial);
  std::printf(
      "bench_sync: cold start of two computers on one LAN until linked (%d starts): median %.3f s, p90 %.3f s, "
      "worst %.3f s (a round of beacons: 3 s); floor (a TCP + TLS dial between running computers) %.3f s: "
      "median = %.2fx the floor\n",
      starts, med, p90(cold), *std::max_element(cold.begin(), cold.end()), floor, med / floor);
  std::fflush(stdout);
}

// ---- throughput ----

// `files` files of `size` random bytes in `dirs` directories.
void fillTree(const std::string& root, int files, size_t size = kSmall, int dirs = kDirs) {
  const int perDir = (files + dirs - 1) / dirs;
  struct timespec ts[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  for (int i = 0; i < files; ++i) {
    std::string d = joinPath(root, strf("d%02d", i / perDir));
    if (i % perDir == 0) check(mkdirAll(d, 0755), "source directory");
    std::string p = joinPath(d, strf("f%05d.bin", i));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + p + ": " + errnoText(errno));
    Bytes data = randomBytes(size);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) die("write " + p);
    // Dated a little back, as settled files are: the scan records them at once.
    ::futimens(fd, ts);
    ::close(fd);
  }
}

// The relative path -> contents of every regular file under `root`.
std::map<std::string, std::string> readTree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    auto r = readFile(e.path().string());
    if (!r) die("read " + e.path().string());
    out[fs::relative(e.path(), root).string()] = std::move(r.value());
  }
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die(args[0] + ": " + errnoText(rc));
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool canConnect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("no free port: " + errnoText(errno));
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// An rsync daemon on 127.0.0.1 with one writable module "bench".
class RsyncDaemon {
 public:
  explicit RsyncDaemon(const std::string& dir) : dir_(dir) {
    module_ = joinPath(dir, "module");
    check(mkdirAll(module_, 0755), "rsync module");
    const std::string conf = joinPath(dir, "rsyncd.conf");
    check(writeFileAtomic(conf,
                          strf("use chroot = no\nlog file = %s\n[bench]\n  path = %s\n  read only = no\n"
                               "  uid = %u\n  gid = %u\n  numeric ids = yes\n",
                               joinPath(dir, "rsyncd.log").c_str(), module_.c_str(), ::getuid(), ::getgid()),
                          0600),
          "rsync configuration");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      pid_ = spawn({"rsync", "--daemon", "--no-detach", "--config=" + conf, "--port=" + std::to_string(port_),
                    "--address=127.0.0.1"},
                   joinPath(dir, "rsyncd.out"));
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (Clock::now() < deadline) {
        if (canConnect(port_)) return;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // the port was taken meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid_, SIGTERM);
      waitExit(pid_);
    }
    die("the rsync daemon did not start; see " + joinPath(dir, "rsyncd.out"));
  }
  ~RsyncDaemon() {
    ::kill(pid_, SIGTERM);
    waitExit(pid_);
  }
  // Copies `src` into a new directory `name` of the module; the client's
  // wall time.
  double copy(const std::string& src, const std::string& name) {
    const auto t0 = Clock::now();
    pid_t c = spawn({"rsync", "-a", "--fsync", src + "/", strf("rsync://127.0.0.1:%d/bench/%s/", port_, name.c_str())},
                    joinPath(dir_, "client.out"));
    int rc = waitExit(c);
    double t = since(t0);
    if (rc != 0) die(strf("rsync exited with %d; see %s", rc, joinPath(dir_, "client.out").c_str()));
    return t;
  }
  std::string path(const std::string& name) const { return joinPath(module_, name); }

 private:
  std::string dir_, module_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// B joins the folder (its peer has it indexed and the link is up): the
// seconds until B's saved index lists `files` files.
double joinTimed(Computer& b, int files) {
  const std::string indexDir = joinPath(b.data, "index");
  check(mkdirAll(indexDir, 0700), "index directory");
  DirWatch watch(indexDir, IN_MOVED_TO);
  const std::string indexName = std::string(kFolderID) + ".json";
  const auto t0 = Clock::now();
  b.addFolder();
  std::shared_ptr<FolderState> fb = b.state();
  for (;;) {
    bool saved = watch.waitFor(indexName, std::chrono::milliseconds(100));
    const auto t1 = Clock::now();
    if (saved && fb->counts().files == files) {
      // The counts are published before the save; the file itself says
      // whether this save came after the last file.
      auto text = readFile(joinPath(indexDir, indexName));
      auto idx = text ? decodeIndex(text.value()) : Result<IndexFile>(Error("unreadable"));
      if (idx && idx->files.liveFiles() == files) return since(t0, t1);
    }
    if (since(t0) > 600) die("the pull did not finish within 10 minutes");
  }
}

// A new computer B, reached in `ways`, linked to `a`, joins the folder `a`
// has indexed. Timed from the join until B's saved index lists every file;
// then `verify` looks at B's folder.
double joinAndPull(Computer& a, uint8_t seed, const std::string& dir, int files,
                   const std::function<void(const std::string&)>& verify, Ways ways = Ways::tcp) {
  double t = 0;
  {
    Computer b(seed, strf("Bea %d", seed), dir, ways);
    link(a, b);
    waitUntil("the link", [&] { return b.offered(a.id->id()); });
    t = joinTimed(b, files);
    verify(b.folder);
  }
  return t;
}

void throughput(int files, int runs) {
  const std::string dir = joinPath(gBase, "throughput");
  Computer a(41, "Anna", joinPath(dir, "a"));
  fillTree(a.folder, files);
  const auto want = readTree(a.folder);
  a.addFolder();
  std::shared_ptr<FolderState> fa = a.state();
  waitUntil(
      "the first scan", [&] { return fa->scanned().fired() && fa->counts().files == files; }, std::chrono::minutes(5));
  RsyncDaemon rsync(joinPath(dir, "rsync"));

  // In turns, each after the disk has settled.
  std::vector<double> ours, theirs;
  for (int r = 0; r < runs; ++r) {
    ::sync();
    const std::string name = strf("run%d", r);
    theirs.push_back(rsync.copy(a.folder, name));
    if (readTree(rsync.path(name)) != want) die("rsync's copy differs from the source");
    ::sync();
    ours.push_back(joinAndPull(a, static_cast<uint8_t>(50 + r), joinPath(dir, name), files, [&](const std::string& f) {
      if (readTree(f) != want) die("the pulled folder differs from the source");
    }));
    ::sync();
  }
  // The copies are removed only now: the file system skips inodes freed in
  // the last minutes when it makes new files (without a journal, ext4 does),
  // which would slow whichever copy came right after a removal.
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(rsync.path(strf("run%d", r)));
    fs::remove_all(joinPath(dir, strf("run%d", r)));
  }
  auto list = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += strf("%s%.2f", s.empty() ? "" : " ", x);
    return s;
  };
  const double best = *std::min_element(ours.begin(), ours.end());
  const double floor = *std::min_element(theirs.begin(), theirs.end());
  std::printf(
      "bench_sync: %d x 4 KiB A -> B over a TLS link: %.3f s (%.0f files/s) vs rsync --fsync to a "
      "loopback daemon %.3f s (%.0f files/s) = %.2fx time (budget <= 1.0x), best of %d\n",
      files, best, files / best, floor, files / floor, best / floor, runs);
  std::printf("bench_sync:   every run, in s: ours %s; rsync %s\n", list(ours).c_str(), list(theirs).c_str());
  std::fflush(stdout);
}

// Whether two files hold the same bytes (read a MiB at a time).
bool sameContent(const std::string& x, const std::string& y) {
  UniqueFd fx(::open(x.c_str(), O_RDONLY | O_CLOEXEC)), fy(::open(y.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fx.valid() || !fy.valid()) return false;
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    ssize_t nx = ::read(fx.get(), bx.data(), bx.size());
    ssize_t ny = nx > 0 ? ::read(fy.get(), by.data(), static_cast<size_t>(nx)) : ::read(fy.get(), by.data(), 1);
    if (nx < 0 || ny != nx) return false;
    if (nx == 0) return true;
    if (std::memcmp(bx.data(), by.data(), static_cast<size_t>(nx)) != 0) return false;
  }
}

// Seconds to move `bytes` over raw TLS between two threads on loopback (the
// same kind of handshake and certificates as a link, bytes written straight
// into the TLS session), until the receiver acknowledged the last byte.
double rawTLS(uint64_t bytes) {
  IdentityRef x = testing::seededIdentity(97), y = testing::seededIdentity(98);
  auto ln = TcpListener::listen("127.0.0.1", 0);
  if (!ln) die("listen: " + ln.error().message());
  std::thread server([&] {
    auto c = ln.value()->accept();
    if (!c) die("accept: " + c.error().message());
    auto tls = tlsHandshake(std::shared_ptr<Stream>(std::move(c.value())), bench::config(y, x), TlsRole::Server);
    if (!tls) die("tls: " + tls.error().message());
    bench::drain(*tls.value());
    bench::ack(*tls.value());
  });
  auto c = dialTCPConn("127.0.0.1:" + std::to_string(ln.value()->port()), std::chrono::seconds(3));
  if (!c) die("dial: " + c.error().message());
  auto tls = tlsHandshake(std::shared_ptr<Stream>(std::move(c.value())), bench::config(x, y), TlsRole::Client);
  if (!tls) die("tls: " + tls.error().message());
  const auto t0 = Clock::now();
  bench::send(*tls.value(), bytes);
  check(tls.value()->closeWrite(), "close");
  bench::awaitAck(*tls.value());
  const double t = since(t0);
  server.join();
  return t;
}

void bigFile(uint64_t mib, int runs) {
  const std::string dir = joinPath(gBase, "bigfile");
  Computer a(61, "Anna", joinPath(dir, "a"), Ways::both);
  const std::string rel = "big.bin";
  const std::string src = joinPath(a.folder, rel);
  {
    UniqueFd fd(::open(src.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) die("create " + src + ": " + errnoText(errno));
    const Bytes chunk = randomBytes(1 << 20);
    for (uint64_t i = 0; i < mib; ++i) {
      // Each MiB different, so no block repeats.
      Bytes b = chunk;
      std::memcpy(b.data(), &i, sizeof i);
      if (::write(fd.get(), b.data(), b.size()) != static_cast<ssize_t>(b.size())) die("write " + src);
    }
    struct timespec ts[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ::futimens(fd.get(), ts);
  }
  a.addFolder();
  std::shared_ptr<FolderState> fa = a.state();
  waitUntil(
      "the first scan", [&] { return fa->scanned().fired() && fa->counts().files == 1; }, std::chrono::minutes(5));
  auto verify = [&](const std::string& folder) {
    if (!sameContent(src, joinPath(folder, rel))) die("the pulled file differs from the source");
  };
  RsyncDaemon rsync(joinPath(dir, "rsync"));
  std::vector<double> quic, tcp, ratios, theirs, tls;
  for (int r = 0; r < runs; ++r) {
    ::sync();
    const std::string name = strf("run%d", r);
    theirs.push_back(rsync.copy(a.folder, name));
    if (!sameContent(src, joinPath(rsync.path(name), rel))) die("rsync's copy differs from the source");
    fs::remove_all(rsync.path(name));
    tls.push_back(rawTLS(mib << 20));
    ::sync();
    tcp.push_back(joinAndPull(a, static_cast<uint8_t>(70 + 2 * r), joinPath(dir, strf("tcp%d", r)), 1, verify));
    fs::remove_all(joinPath(dir, strf("tcp%d", r)));
    ::sync();
    quic.push_back(
        joinAndPull(a, static_cast<uint8_t>(71 + 2 * r), joinPath(dir, strf("quic%d", r)), 1, verify, Ways::quic));
    fs::remove_all(joinPath(dir, strf("quic%d", r)));
    ratios.push_back(quic.back() / tcp.back());
  }
  auto list = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += strf("%s%.2f", s.empty() ? "" : " ", x);
    return s;
  };
  const double mb = static_cast<double>(mib << 20) / 1e6;
  const double bestQ = *std::min_element(quic.begin(), quic.end());
  const double bestT = *std::min_element(tcp.begin(), tcp.end());
  std::printf(
      "bench_sync: %llu MiB file A -> B over QUIC alone: %.2f s (%.0f MB/s), median %.2f s; over TCP + TLS alone: "
      "%.2f s (%.0f MB/s), median %.2f s; QUIC/TCP time: median of pairs %.2fx, best %.2fx; %d runs each\n",
      static_cast<unsigned long long>(mib), bestQ, mb / bestQ, median(quic), bestT, mb / bestT, median(tcp),
      median(ratios), bestQ / bestT, runs);
  const double medT = median(tcp), medR = median(theirs), medTLS = median(tls);
  std::printf(
      "bench_sync: %llu MiB file over TCP + TLS, median %.2f s vs rsync --fsync to a loopback daemon %.2f s = %.2fx "
      "time (budget <= 1.0x); vs raw TLS between two threads %.2f s (%.0f MB/s) = %.2fx time; medians of %d\n",
      static_cast<unsigned long long>(mib), medT, medR, medT / medR, medTLS, mb / medTLS, medT / medTLS, runs);
  std::printf("bench_sync:   every run, in s: quic %s; tcp %s; rsync %s; raw TLS %s\n", list(quic).c_str(),
              list(tcp).c_str(), list(theirs).c_str(), list(tls).c_str());
  std::fflush(stdout);
}

// ---- many small files, each computer in a process of its own ----

constexpr uint8_t kBulkA = 81;  // the computer with the files; pullers are kBulkB + run
constexpr uint8_t kBulkB = 82;

// A child process with a pipe each way: it writes lines to the parent and
// ends once the parent closes its end of the other pipe.
struct Child {
  pid_t pid = -1;
  int toChild = -1;
  FILE* fromChild = nullptr;

  // The next line the child wrote, split into words.
  std::vector<std::string> words(const char* what) {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, fromChild)) die(std::string(what) + ": the child process ended");
    std::vector<std::string> out;
    for (char* tok = std::strtok(buf, " \n"); tok; tok = std::strtok(nullptr, " \n")) out.emplace_back(tok);
    if (out.empty()) die(std::string(what) + ": an empty line from the child process");
    return out;
  }
  // Resident and peak resident memory in MiB (VmRSS, VmHWM).
  std::pair<double, double> memory() const {
    auto text = readFile(strf("/proc/%d/status", pid));
    if (!text) die("no status of the child process");
    auto field = [&](const char* key) {
      size_t at = text->find(key);
      if (at == std::string::npos) die(std::string("no ") + key);
      return std::strtod(text->c_str() + at + std::strlen(key), nullptr) / 1024;
    };
    return {field("VmRSS:"), field("VmHWM:")};
  }
  void stop() {
    ::close(toChild);
    std::fclose(fromChild);
    if (int rc = waitExit(pid); rc != 0) die(strf("a child process exited with %d", rc));
  }
};

// Starts this program again as a child process (`--child ARGS...`, so it
// inherits none of this process's memory), its standard input and output
// on pipes to this process.
Child spawnChild(const std::vector<std::string>& args) {
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) die("pipe: " + errnoText(errno));
  std::vector<std::string> all = {"/proc/self/exe", "--child"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(gLog);
  std::vector<char*> argv;
  for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, down[0], 0);
  posix_spawn_file_actions_adddup2(&fa, up[1], 1);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("spawn: " + errnoText(rc));
  ::close(up[1]);
  ::close(down[0]);
  return Child{pid, down[1], ::fdopen(up[0], "r")};
}

// In a child: waits until the parent closes its end.
void untilParentCloses(int in) {
  char c;
  while (::read(in, &c, 1) > 0) {
  }
}

Device bulkDevice(uint8_t seed) {
  return testing::deviceFor(*testing::seededIdentity(seed), strf("Computer %d", seed));
}

// The computer with the files: scans them, then serves pulls. Writes
// "ready PORT SCAN-SECONDS".
void bulkSource(const std::string& dir, int files, int runs, int in, FILE* out) {
  Computer a(kBulkA, bulkDevice(kBulkA).Name, dir);
  std::vector<Device> list = {a.device()};
  for (int r = 0; r < runs; ++r) list.push_back(bulkDevice(static_cast<uint8_t>(kBulkB + r)));
  a.eng->setDevices(list);
  const auto t0 = Clock::now();
  a.addFolder();
  std::shared_ptr<FolderState> fa = a.state();
  waitUntil(
      "the first scan", [&] { return fa->scanned().fired() && fa->counts().files == files; }, std::chrono::minutes(10));
  std::fprintf(out, "ready %d %.3f\n", a.eng->lanPort(), since(t0));
  untilParentCloses(in);
}

// A new computer that links to the source and joins its folder. Writes
// "pulled SECONDS".
void bulkPuller(uint8_t seed, const std::string& dir, int port, int files, int in, FILE* out) {
  Computer b(seed, bulkDevice(seed).Name, dir);
  const Device source = bulkDevice(kBulkA);
  b.eng->setDevices({source, b.device()});
  check(b.eng->dialTCP("127.0.0.1:" + std::to_string(port), source.ID, std::chrono::seconds(5)), "dial");
  waitUntil("the link", [&] { return b.offered(source.ID); });
  std::fprintf(out, "pulled %.3f\n", joinTimed(b, files));
  untilParentCloses(in);
}

// The same computer started again on its data, alone: its index loaded and
// its folder scanned. Writes "ready".
void bulkRestarted(uint8_t seed, const std::string& dir, int files, int in, FILE* out) {
  Computer b(seed, bulkDevice(seed).Name, dir);
  b.addFolder();
  std::shared_ptr<FolderState> fb = b.state();
  waitUntil(
      "the scan", [&] { return fb->scanned().fired() && fb->counts().files == files; }, std::chrono::minutes(10));
  std::fprintf(out, "ready\n");
  untilParentCloses(in);
}

// `files` files of 1 KiB pulled by a new computer from one that has them
// indexed, each computer a process of its own, against rsync --fsync; then
// the resident memory of both processes with the files indexed and idle.
void bulk(int files, int runs, double idleSecs) {
  const std::string dir = joinPath(gBase, "bulk");
  const std::string srcDir = joinPath(dir, "a");
  const std::string folder = joinPath(srcDir, "Shared");
  check(mkdirAll(folder, 0755), "folder");
  fillTree(folder, files, 1024, std::max(kDirs, files / 1000));
  const auto want = readTree(folder);
  RsyncDaemon rsync(joinPath(dir, "rsync"));
  Child a = spawnChild({"source", srcDir, std::to_string(files), std::to_string(runs)});
  auto ready = a.words("the source");
  if (ready.size() != 3 || ready[0] != "ready") die("the source: unexpected " + ready[0]);
  const int port = std::atoi(ready[1].c_str());
  const double scan = std::atof(ready[2].c_str());

  auto mib = [](std::pair<double, double> m) { return strf("%.1f MiB (peak %.1f)", m.first, m.second); };
  std::vector<double> ours, theirs, rssA, rssB, rssRestarted;
  std::string lines;
  for (int r = 0; r < runs; ++r) {
    ::sync();
    const std::string name = strf("run%d", r);
    theirs.push_back(rsync.copy(folder, name));
    if (readTree(rsync.path(name)) != want) die("rsync's copy differs from the source");
    ::sync();
    const uint8_t seed = static_cast<uint8_t>(kBulkB + r);
    const std::string bDir = joinPath(dir, name);
    Child b = spawnChild({"puller", std::to_string(seed), bDir, std::to_string(port), std::to_string(files)});
    auto pulled = b.words("the puller");
    if (pulled.size() != 2 || pulled[0] != "pulled") die("the puller: unexpected " + pulled[0]);
    ours.push_back(std::atof(pulled[1].c_str()));
    // Both idle now, their indexes loaded.
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSecs));
    const auto memA = a.memory(), memB = b.memory();
    b.stop();
    if (readTree(joinPath(bDir, "Shared")) != want) die("the pulled folder differs from the source");
    Child again = spawnChild({"restarted", std::to_string(seed), bDir, std::to_string(files)});
    again.words("the restarted computer");
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSecs));
    const auto memAgain = again.memory();
    again.stop();
    rssA.push_back(memA.first);
    rssB.push_back(memB.first);
    rssRestarted.push_back(memAgain.first);
    lines += strf("bench_sync:   run %d: %.2f s vs rsync %.2f s; idle: source %s, puller %s, puller restarted %s\n",
                  r + 1, ours.back(), theirs.back(), mib(memA).c_str(), mib(memB).c_str(), mib(memAgain).c_str());
  }
  a.stop();
  // Every copy stays until the end, for the reason given in throughput().
  const double med = median(ours), medR = median(theirs);
  std::printf(
      "bench_sync: %d x 1 KiB to a new computer (two processes, TLS link): median %.2f s (%.0f files/s) vs rsync "
      "--fsync to a loopback daemon %.2f s = %.2fx time; the source's first scan %.2f s; medians of %d\n",
      files, med, files / med, medR, med / medR, scan, runs);
  std::printf(
      "bench_sync:   resident memory with %d files indexed, idle %.0f s (median VmRSS): source %.1f MiB, puller "
      "%.1f MiB, puller restarted %.1f MiB; largest = %.2fx the budget (40 MiB)\n",
      files, idleSecs, median(rssA), median(rssB), median(rssRestarted),
      std::max({median(rssA), median(rssB), median(rssRestarted)}) / 40.0);
  std::printf("%s", lines.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
}

}  // namespace

// A computer of the many-files figure, in a process of its own:
// --child KIND ARGS... LOG, talking to the parent on its standard input and
// output.
int childMain(int argc, char** argv) {
  if (argc < 4) die("--child needs a kind and a log file");
  const std::string kind = argv[2];
  check(openLogFile(argv[argc - 1]), "log file");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto arg = [&](int i) -> std::string {
    if (i >= argc - 1) die("--child " + kind + ": too few arguments");
    return argv[i];
  };
  if (kind == "source") {
    bulkSource(arg(3), std::atoi(arg(4).c_str()), std::atoi(arg(5).c_str()), 0, stdout);
  } else if (kind == "puller") {
    bulkPuller(static_cast<uint8_t>(std::atoi(arg(3).c_str())), arg(4), std::atoi(arg(5).c_str()),
               std::atoi(arg(6).c_str()), 0, stdout);
  } else if (kind == "restarted") {
    bulkRestarted(static_cast<uint8_t>(std::atoi(arg(3).c_str())), arg(4), std::atoi(arg(5).c_str()), 0, stdout);
  } else {
    die("--child: unknown kind " + kind);
  }
  closeLogFile();
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && !std::strcmp(argv[1], "--child")) return childMain(argc, argv);
  int saves = 24, files = 10000, runs = 3, starts = 9, bulkFiles = 100000, bulkRuns = 1;
  double idle = 5;
  uint64_t bigMib = 1024;
  std::string parent = fs::temp_directory_path().string(), only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--saves"))
      saves = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--files"))
      files = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--bulk-files"))
      bulkFiles = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--bulk-runs"))
      bulkRuns = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--idle"))
      idle = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--runs"))
      runs = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--big-mib"))
      bigMib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--starts"))
      starts = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--dir"))
      parent = argv[i + 1];
    else if (!std::strcmp(argv[i], "--only"))
      only = argv[i + 1];
    else
      die(std::string("unknown option ") + argv[i]);
  }
  if (saves < 1 || files < 1 || runs < 1 || bigMib < 1 || starts < 1 || bulkFiles < 1 || bulkRuns < 1 ||
      bulkRuns > 100 || !(idle >= 0)) {
    die("--saves, --files, --runs, --big-mib, --starts, --bulk-files and --bulk-runs (up to 100) take a positive number");
  }
  if (!only.empty() && only != "latency" && only != "coldstart" && only != "throughput" && only != "bigfile" &&
      only != "bulk") {
    die("--only takes latency, coldstart, throughput, bigfile or bulk");
  }

  gBase = joinPath(parent, "qlm-bench-sync-" + std::to_string(::getpid()));
  check(mkdirAll(gBase, 0700), "work directory");
  if (only.empty() || only == "coldstart") {
    // Beacons need an interface with a broadcast address: the cold starts
    // run in a child process inside a network namespace of its own with a
    // veth interface (entered while the process has one thread), so their
    // broadcasts go nowhere else and the rest runs outside it.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) die("fork: " + errnoText(errno));
    if (child == 0) {
      gLog = joinPath(gBase, "bench_sync_cold.log");
      check(openLogFile(gLog), "log file");
      if (testing::enterTestNetwork()) {
        gLan = std::system(
                   "ip link add qlmbench0 type veth peer name qlmbench1 && ip addr add 10.201.0.1/24 dev qlmbench0 "
                   "&& ip link set qlmbench0 up && ip link set qlmbench1 up") == 0;
      }
      coldStart(starts);
      closeLogFile();
      std::fflush(stdout);
      std::_Exit(0);
    }
    if (waitExit(child) != 0) die("the cold starts failed");
  }
  // The engines' log lines go to a file beside the data, kept when a run fails.
  gLog = joinPath(gBase, "bench_sync.log");
  check(openLogFile(gLog), "log file");
  if (only.empty() || only == "latency") latency(saves);
  if (only.empty() || only == "throughput") throughput(files, runs);
  if (only.empty() || only == "bigfile") bigFile(bigMib, runs);
  if (only.empty() || only == "bulk") bulk(bulkFiles, bulkRuns, idle);
  closeLogFile();
  fs::remove_all(gBase);
  return 0;
}
