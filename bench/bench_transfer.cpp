// Folder transfer over a loopback TCP stream (no TLS): one 1 GiB file, and
// 10,000 files of 4 KiB, served by one folder and pulled into another with
// the real sync conversation and apply steps. Each is printed as a ratio to
// copying the same bytes locally, with the same durability (each file
// synced before it counts as copied), measured in the same run.
//
//   bench_transfer [--big-mib N] [--small N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/base/stream.h"
#include "core/link/msg.h"
#include "core/sync/folder_state.h"
#include "core/sync/pull.h"
#include "core/sync/sync_stream.h"

using namespace qlm;
namespace fs = std::filesystem;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void writeFile(const std::string& path, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(1 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
  for (size_t left = size; left > 0;) {
    size_t n = std::min(left, buf.size());
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) std::abort();
    left -= n;
  }
  // Dated a little in the past: a scan leaves files alone that are still
  // being written.
  struct timespec ts[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
  ::futimens(fd, ts);
  ::close(fd);
}

// The floor: read every file and write it anew, synced.
double localCopy(const std::string& from, const std::string& to) {
  auto t0 = Clock::now();
  std::vector<char> buf(256 << 10);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), from).string();
    std::string dst = joinPath(to, rel);
    fs::create_directories(dirName(dst));
    int in = ::open(e.path().c_str(), O_RDONLY);
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n <= 0) break;
      if (::write(out, buf.data(), static_cast<size_t>(n)) != n) std::abort();
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
  }
  return seconds(t0, Clock::now());
}

// A connected pair of loopback TCP sockets.
std::pair<int, int> tcpPair() {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int s = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {s, c};
}

// Serves folder `src` and pulls it into `dst` over loopback TCP with the
// real pull: index, comparison, files one after another on one stream.
double pullAll(const std::string& dir, const std::string& src, const std::string& dst) {
  auto server = FolderState::newFolderState(
                    dir + "/sdata", "aaaaaaaaaaaaaaaa", [] {}, Folder{"f1", "src", src, ""})
                    .value();
  auto puller = FolderState::newFolderState(
                    dir + "/pdata", "bbbbbbbbbbbbbbbb", [] {}, Folder{"f1", "dst", dst, ""})
                    .value();
  server->scan();
  puller->scan();
  std::vector<std::thread> serving;
  PullContext ctx;
  ctx.folder = puller.get();
  ctx.peerID = "aaaaaaaaaaaaaaaa";
  ctx.peerName = "server";
  ctx.openStream = [&]() -> Result<std::unique_ptr<Stream>> {
    auto [sfd, cfd] = tcpPair();
    auto end = std::make_shared<FdStream>(sfd);
    serving.emplace_back([end, &server] {
      if (readMsg(*end)) serveSync(*end, [&](const std::string&) { return server; });
      end->close();
    });
    return std::unique_ptr<Stream>(std::make_unique<FdStream>(cfd));
  };
  auto t0 = Clock::now();
  PullOutcome o = pull(ctx);
  double t = seconds(t0, Clock::now());
  for (auto& th : serving) th.join();
  if (!o.result) std::fprintf(stderr, "pull failed: %s\n", o.result.error().message().c_str());
  return t;
}

void run(const char* name, const std::string& dir, const std::function<void(const std::string&)>& fill) {
  std::string src = dir + "/src", floorDst = dir + "/floor", dst = dir + "/dst";
  fs::create_directories(src);
  fs::create_directories(dst);
  fill(src);
  ::sync();
  double floor = localCopy(src, floorDst);
  double t = pullAll(dir, src, dst);
  std::printf("transfer %-16s %8.3f s   local copy %8.3f s   ratio %.2fx\n", name, t, floor, t / floor);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  size_t bigMiB = 1024, small = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--big-mib")) bigMiB = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--small")) small = std::strtoul(argv[i + 1], nullptr, 10);
  }
  std::string base = (fs::temp_directory_path() / ("qlm-bench-transfer-" + std::to_string(::getpid()))).string();
  run((std::to_string(bigMiB) + " MiB file").c_str(), base + "/big",
      [&](const std::string& src) { writeFile(src + "/big.bin", bigMiB << 20); });
  run((std::to_string(small) + " x 4 KiB").c_str(), base + "/small", [&](const std::string& src) {
    for (size_t i = 0; i < small; ++i) {
      std::string d = src + "/d" + std::to_string(i / 500);
      if (i % 500 == 0) fs::create_directories(d);
      writeFile(d + "/f" + std::to_string(i), 4096);
    }
  });
  fs::remove_all(base);
  return 0;
}
