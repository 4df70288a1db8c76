// Folder scan and index figures on a tree of 100,000 files, each printed as
// a ratio to a floor measured in the same run:
//   - the first scan of the tree (everything recorded, index saved), and a
//     rescan of the unchanged tree, against a plain walk that lstats every
//     entry (readdir + fstatat, the least any scan must do);
//   - saving and loading the index, against writing and reading the same
//     bytes raw with the same durability (temporary file, fsync, rename);
//   - the resident memory of a loaded index per entry, against the budget
//     of its path bytes plus 120 bytes.
// Each time is the best of a few runs, taken in turns with its floor.
//
// With --deep, a single chain of LEVELS nested directories (two files in
// each) is scanned twice, the second time by a new state as after a
// restart, under a descriptor limit of FDS (default 1024); it prints what
// was recorded and the peak descriptors, threads, resident memory and CPU.
//
//   bench_scan [--files N]
//   bench_scan --deep LEVELS [--fd-limit FDS]
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "core/base/text.h"
#include "core/sync/folder_state.h"
#include "core/sync/index_codec.h"

using namespace qlm;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 3;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// 100 projects x 10 modules x N/1000 files, dated an hour ago.
int64_t buildTree(const std::string& root, int files) {
  const int perDir = std::max(1, files / 1000);
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  int64_t pathBytes = 0;
  int made = 0;
  for (int p = 0; made < files; ++p) {
    for (int m = 0; m < 10 && made < files; ++m) {
      std::string rel = strf("project-%03d/src/module-%d", p, m);
      if (!mkdirAll(joinPath(root, rel), 0755)) std::abort();
      for (int f = 0; f < perDir && made < files; ++f, ++made) {
        std::string name = strf("%s/file-%05d.txt", rel.c_str(), f);
        int fd = ::open(joinPath(root, name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, "data", 4) != 4 || ::futimens(fd, old) != 0) std::abort();
        ::close(fd);
        pathBytes += static_cast<int64_t>(name.size());
      }
    }
  }
  return pathBytes;
}

int64_t walkDir(int dirfd) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) return 0;
  int64_t n = 0;
  while (dirent* de = ::readdir(d)) {
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) n += walkDir(sub);
    }
  }
  ::closedir(d);
  return n;
}

// The floor of a scan: every entry read and lstat'ed, nothing else.
double plainWalk(const std::string& root, int64_t& entries) {
  auto t0 = Clock::now();
  entries = walkDir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return since(t0);
}

long residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) std::abort();
  std::fclose(f);
  return resident * ::sysconf(_SC_PAGESIZE);
}

void line(const char* what, double value, double floor, const char* unit, double budget) {
  std::printf("bench_scan: %-34s %8.3f %s vs %8.3f %s = %5.2fx (budget <= %.1fx)%s\n", what, value, unit, floor, unit,
              value / floor, budget, value / floor <= budget ? "" : "  OVER BUDGET");
}

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* de = ::readdir(d)) n += de->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A chain of `levels` directories "d" beneath `top`, two files in each,
// made relative to the previous level (the full paths are too long).
void buildChain(const std::string& top, int levels) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (int i = 0; i < levels && fd >= 0; ++i) {
    for (const char* f : {"f1", "d", "f2"}) {
      if (f[0] == 'd') {
        if (::mkdirat(fd, f, 0755) != 0) std::abort();
        continue;
      }
      int file = ::openat(fd, f, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (file < 0 || ::futimens(file, old) != 0) std::abort();
      ::close(file);
    }
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) std::abort();
  ::close(fd);
}

// Removes the chain bottom-up: each level's "d" is moved up next to it
// first, so two descriptors and no recursion do.
void removeChain(const std::string& top) {
  int parent = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  for (int n = 0;; ++n) {
    const std::string cur = n == 0 ? "d" : "up" + std::to_string(n % 2);
    int fd = ::openat(parent, cur.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) break;
    const std::string up = "up" + std::to_string((n + 1) % 2);
    const bool more = ::renameat(fd, "d", parent, up.c_str()) == 0;
    ::unlinkat(fd, "f1", 0);
    ::unlinkat(fd, "f2", 0);
    ::close(fd);
    ::unlinkat(parent, cur.c_str(), AT_REMOVEDIR);
    if (!more) break;
  }
  ::close(parent);
}

int deepScan(int levels, int fdLimit) {
  char tmpl[] = "/tmp/qlm-bench-deep-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  const std::string base = tmpl, tree = base + "/tree", data = base + "/data";
  if (!mkdirAll(tree, 0755) || !mkdirAll(data, 0700)) std::abort();
  buildChain(tree, levels);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(fdLimit);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::abort();
  std::printf("bench_scan: chain of %d levels (%d entries), descriptor limit %d\n", levels, 3 * levels, fdLimit);

  // Peaks sampled while the scans run.
  std::atomic<bool> done{false};
  std::atomic<int> fdsBefore{countEntries("/proc/self/fd")}, fdsPeak{0}, threadsPeak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      fdsPeak = std::max(fdsPeak.load(), countEntries("/proc/self/fd"));
      threadsPeak = std::max(threadsPeak.load(), countEntries("/proc/self/task"));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (const char* which : {"first scan", "scan after a restart"}) {
    auto made = FolderState::newFolderState(data, "benchbenchbench2", {}, Folder{"bench", "Bench", tree, ""});
    if (!made) std::abort();
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_SELF, &r0);
    auto t0 = Clock::now();
    made.value()->scan();
    const double wall = since(t0);
    ::getrusage(RUSAGE_SELF, &r1);
    size_t deepest = 0;
    const FolderIndex idx = made.value()->snapshot();
    idx.forEachRec([&](std::string_view p, const FolderIndex::Rec&) {
      deepest = std::max(deepest, static_cast<size_t>(std::count(p.begin(), p.end(), '/') + 1));
    });
    const double cpu =
        static_cast<double>(r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
        static_cast<double>(r1.ru_utime.tv_usec - r0.ru_utime.tv_usec + r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) /
            1e6;
    std::printf(
        "bench_scan: %-22s %zu entries recorded, deepest %zu levels, problem \"%s\", %.2f s wall, "
        "%.2f s CPU\n",
        which, idx.size(), deepest, made.value()->problem().c_str(), wall, cpu);
  }
  done = true;
  sampler.join();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "bench_scan: peak descriptors %d (%d before the scans), peak threads %d (with the sampler), "
      "peak resident %ld MiB\n",
      fdsPeak.load(), fdsBefore.load(), threadsPeak.load(), ru.ru_maxrss / 1024);
  removeChain(tree);
  fs::remove_all(base);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  int deep = 0, fdLimit = 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--files") files = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--deep") deep = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--fd-limit") fdLimit = std::atoi(argv[i + 1]);
  }
  if (deep > 0) return deepScan(deep, fdLimit);
  char tmpl[] = "/tmp/qlm-bench-scan-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  const std::string base = tmpl, tree = base + "/tree", data = base + "/data";
  if (!mkdirAll(tree, 0755) || !mkdirAll(data, 0700)) std::abort();
  const int64_t pathBytes = buildTree(tree, files);
  int64_t entries = 0;
  plainWalk(tree, entries);  // warm the caches

  // Scans.
  double walk = 1e9, first = 1e9, rescan = 1e9;
  std::shared_ptr<FolderState> st;
  for (int run = 0; run < kRuns; ++run) {
    walk = std::min(walk, plainWalk(tree, entries));
    fs::remove_all(data + "/index");
    auto made = FolderState::newFolderState(data, "benchbenchbench2", {}, Folder{"bench", "Bench", tree, ""});
    if (!made) std::abort();
    st = made.value();
    auto t0 = Clock::now();
    st->scan();
    first = std::min(first, since(t0));
    if (st->counts().files != files) {
      std::fprintf(stderr, "bench_scan: the scan recorded %lld of %d files\n",
                   static_cast<long long>(st->counts().files), files);
      return 1;
    }
    walk = std::min(walk, plainWalk(tree, entries));
    const int64_t gen = st->gen();
    t0 = Clock::now();
    st->scan();
    rescan = std::min(rescan, since(t0));
    if (st->gen() != gen) std::abort();  // an unchanged tree changes nothing
  }
  std::printf("bench_scan: tree of %d files (%lld entries with directories)\n", files, static_cast<long long>(entries));
  line("first scan (index saved)", first, walk, "s", 2.0);
  line("rescan of the unchanged tree", rescan, walk, "s", 1.3);

  // Index save and load.
  const FolderIndex idx = st->snapshot();
  st.reset();
  const std::string file = data + "/index/bench.json";
  const std::string rawFile = data + "/raw.json";
  double save = 1e9, load = 1e9, rawSave = 1e9, rawLoad = 1e9;
  size_t bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    std::string text = encodeIndex(12345, idx);
    if (!writeFileAtomic(file, text)) std::abort();
    save = std::min(save, since(t0));
    bytes = text.size();
    t0 = Clock::now();
    if (!writeFileAtomic(rawFile, text)) std::abort();
    rawSave = std::min(rawSave, since(t0));
    t0 = Clock::now();
    auto back = decodeIndex(readFile(file).value());
    if (!back || back->files.size() != idx.size()) std::abort();
    load = std::min(load, since(t0));
    t0 = Clock::now();
    if (readFile(rawFile).value().size() != bytes) std::abort();
    rawLoad = std::min(rawLoad, since(t0));
  }
  std::printf("bench_scan: index file of %zu entries, %zu bytes\n", idx.size(), bytes);
  line("index save + load", save + load, rawSave + rawLoad, "s", 5.0);

  // Memory of a loaded index: the resident growth from before the file is
  // read to after its text is gone.
  ::malloc_trim(0);
  const long before = residentBytes();
  IndexFile loaded;
  {
    std::string text = readFile(file).value();
    auto decoded = decodeIndex(text);
    if (!decoded) std::abort();
    loaded = std::move(decoded.value());
  }
  ::malloc_trim(0);
  const long after = residentBytes();
  const double perEntry = static_cast<double>(after - before) / static_cast<double>(loaded.files.size());
  const double allowed = static_cast<double>(pathBytes) / files + 120.0;
  line("loaded index, bytes per entry", perEntry, allowed, "B", 1.0);
  std::printf("bench_scan: (the allowance is the mean path, %.1f bytes, plus 120 bytes)\n",
              static_cast<double>(pathBytes) / files);

  fs::remove_all(base);
  return 0;
}
