#include "core/sync/pull.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/base/thread_group.h"
#include "core/sync/apply.h"
#include "core/sync/casefold.h"
#include "core/sync/folder_state.h"
#include "core/sync/names.h"
#include "core/sync/progress.h"
#include "core/sync/sync_stream.h"

namespace qlm {
namespace {

constexpr int64_t kHourNs = 3600LL * 1'000'000'000;
// How far file requests run ahead of the file being received: at most
// this many files, and at most this many bytes beyond that file, requests
// and answer headers included (half the multiplexer's initial stream
// window), with this much counted for a request and a header besides the
// path.
constexpr int kAskAheadFiles = 64;
constexpr int64_t kAskAheadBytes = 128 << 10;
constexpr int64_t kAskOverhead = 256;

// Received files waiting to be put in place while their copies are synced,
// and the threads that sync them. The more fsyncs overlap, the more files
// share one journal commit: on ext4 small files go about 7 times faster
// with 8 syncs under way than with one, and 16 still gain a little. A
// received file's writing is started at once (receiveToTemp), so every
// file that arrives while a commit runs is covered by the next one; the
// window lets that many wait (about 1.7 times faster for 1 KiB files than
// 32). Each holds two descriptors (the file and its directory).
constexpr size_t kPlaceWindow = 128;
constexpr size_t kSyncThreads = 16;
// A file up to this size is read off the stream into memory and written
// to its temporary file by the pool's threads, which also make the file
// there: making files is most of a small file's cost, and the pull's
// thread goes on with the next one meanwhile. At most kPlaceWindow such
// files wait at once (4 MiB).
constexpr int64_t kBufferedFile = 32 << 10;

// Syncs received files side by side on threads of its own: fsyncs that
// overlap share the file system's journal commits, so a pull of many small
// files is not held to one commit per file. Each file is still synced
// before it is put in place. The threads start with the first files and
// are joined when the pool is destroyed; jobs not started by then are
// dropped.
class SyncPool {
 public:
  // A received file to sync, or one to write first: `bytes` for `rel` of
  // `folder`, written by the job into `made` (or `error` when that failed).
  struct Job {
    ReceivedFile* file = nullptr;
    FolderState* folder = nullptr;
    std::string rel;
    Entry peer;
    std::string bytes;
    std::unique_ptr<ReceivedFile> made;
    std::optional<Error> error;
    StopSignal done;

    void run() {
      if (!file) {
        MemoryBody body(bytes);
        auto r = receiveToTemp(*folder, rel, body, peer);
        std::string().swap(bytes);
        if (!r) {
          error = r.error();
          return;
        }
        made = std::move(r.value());
        file = made.get();
      }
      file->sync();
    }
  };
  SyncPool() = default;
  SyncPool(const SyncPool&) = delete;
  SyncPool& operator=(const SyncPool&) = delete;
  ~SyncPool() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closing_ = true;
    }
    cv_.notifyAll();
    for (std::thread& t : threads_) t.join();
  }
  // `file` must live until the job is done or the pool is destroyed.
  std::shared_ptr<Job> submit(ReceivedFile* file) EXCLUDES(mu_) {
    auto job = std::make_shared<Job>();
    job->file = file;
    return submit(std::move(job));
  }
  // `folder` must outlive the pool.
  std::shared_ptr<Job> submitWrite(FolderState& folder, std::string rel, const Entry& peer, std::string bytes)
      EXCLUDES(mu_) {
    auto job = std::make_shared<Job>();
    job->folder = &folder;
    job->rel = std::move(rel);
    job->peer = peer;
    job->bytes = std::move(bytes);
    return submit(std::move(job));
  }

 private:
  std::shared_ptr<Job> submit(std::shared_ptr<Job> job) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      queue_.push_back(job);
    }
    cv_.notifyOne();
    // One thread per file up to the limit: a pull of one file starts one.
    if (threads_.size() < kSyncThreads && threads_.size() < ++submitted_) {
      std::thread t;
      if (startThread(t, [this] { run(); })) {
        threads_.push_back(std::move(t));
      } else if (threads_.empty()) {
        syncHere();  // no thread to be had (logged once): the pull's thread syncs
      }
    }
    return job;
  }

  // Syncs every queued file on the calling thread.
  void syncHere() EXCLUDES(mu_) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        MutexLock lock(mu_);
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->run();
      job->done.fire();
    }
  }

  void run() EXCLUDES(mu_) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        MutexLock lock(mu_);
        while (!closing_ && queue_.empty()) cv_.wait(lock);
        if (closing_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->run();
      job->done.fire();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::shared_ptr<Job>> queue_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // touched only by the pull's thread
  size_t submitted_ = 0;              // likewise
};

// What a received file is recorded as: the peer's version, with the size
// and date its bytes came with.
Entry receivedEntry(const FileHeader& h, const Entry& peer) {
  return Entry{h.size, h.mtime, false, false, peer.Origin, peer.Base};
}

// The whole of a small body, `size` bytes.
Result<std::string> readBody(FileBody& body, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  for (size_t got = 0; got < out.size();) {
    auto n = body.read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, out.size() - got));
    if (!n) return Error::wrap("transfer", n.error().is(kErrEOF) ? Error(kErrUnexpectedEOF) : n.error());
    got += n.value();
  }
  return out;
}

// A received file on its way into place: `file`, or the one its job makes.
struct Pending {
  int item = 0;
  std::unique_ptr<ReceivedFile> file;
  std::shared_ptr<SyncPool::Job> job;
};

// The key under which two names that differ only in letter case meet.
std::string lowerPath(std::string_view p) { return foldCase(p); }

int depth(const std::string& p) { return static_cast<int>(std::count(p.begin(), p.end(), '/')); }

}  // namespace

bool isConnError(const Error& err) {
  if (err.is(kErrTimeout) || err.is(kErrClosed) || err.is(kErrEOF) || err.is(kErrUnexpectedEOF)) {
    return true;
  }
  for (int e : {ECONNRESET, EPIPE, ECONNABORTED, ETIMEDOUT, ENOTCONN, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH}) {
    if (err.isErrno(e)) return true;
  }
  return err.message().find("transfer:") != std::string::npos;
}

std::vector<PullItem> orderWork(std::vector<PullItem> items, const std::vector<std::string>& wantedLower) {
  std::set<std::string, std::less<>> wanted(wantedLower.begin(), wantedLower.end());
  auto phase = [&](const PullItem& it) {
    if (it.peer.Deleted && it.peer.Dir) return 2;
    if (it.peer.Deleted && wanted.count(lowerPath(it.path))) return 0;
    return 1;
  };
  std::stable_sort(items.begin(), items.end(), [&](const PullItem& a, const PullItem& b) {
    int pa = phase(a), pb = phase(b);
    if (pa != pb) return pa < pb;
    if (pa == 2 && depth(a.path) != depth(b.path)) return depth(a.path) > depth(b.path);
    return a.path < b.path;
  });
  return items;
}

PullOutcome pull(const PullContext& ctx) {
  FolderState& f = *ctx.folder;
  PullOutcome out;
  // The local index must reflect the disk before it is compared.
  waitFirst({&f.scanned(), &f.stopSignal()});
  if (f.stopSignal().fired()) {
    out.result = Error(kErrNoLongerSynced);
    return out;
  }
  auto stream = ctx.openStream();
  if (!stream) {
    out.result = stream.error();
    return out;
  }
  SyncSession session(*stream.value(), ctx.peerID);
  if (Status st = session.open(); !st) {
    stream.value()->close();
    out.result = st;
    return out;
  }
  auto remote = session.getIndex(f.id());
  if (!remote) {
    session.close();
    out.result = remote.error();
    return out;
  }

  FolderIndex local = f.snapshot();
  const int64_t now = ctx.now ? ctx.now() : nowNanos();
  int ahead = 0;
  int lost = 0;  // the peer's own changes that lose to the versions here
  std::vector<PullItem> work;
  std::vector<std::string> wantedLower;
  remote->forEach([&](std::string_view path, const Entry& peer) {
    if (!safeRel(path)) return;
    if (peer.MTime - now > kHourNs) ++ahead;
    std::optional<Entry> mine = local.get(path);
    if (wants(mine.value_or(Entry{}), mine.has_value(), peer)) {
      work.push_back({std::string(path), peer});
      if (!peer.Deleted) wantedLower.push_back(lowerPath(path));
    } else if (mine && !mine->Deleted && !peer.Deleted && mine->Base < peer.Base && mine->Size == peer.Size &&
               sameMTime(mine->MTime, peer.MTime)) {
      f.adoptBase(path, peer.Base);  // the same version: keep the peer's base
    } else if (mine && peer.Origin == ctx.peerID && wants(peer, true, *mine)) {
      // Made there (a deletion on a computer whose clock is behind, say)
      // after it last pulled from here, and older than the version here:
      // the peer takes this one only once it pulls from here again.
      ++lost;
    }
  });
  if (ahead > 0) {
    logf("[%s] %d entries from %s are dated over an hour ahead; its clock may be wrong", f.logLabel().c_str(), ahead,
         ctx.peerName.c_str());
  }
  if (lost > 0) {
    logf("[%s] %d changes from %s lose to newer versions here; offering those again", f.logLabel().c_str(), lost,
         ctx.peerName.c_str());
    f.announceAgain();
  }
  work = orderWork(std::move(work), wantedLower);

  DirSyncs dirs;
  const int total = static_cast<int>(work.size());
  auto isFile = [](const PullItem& it) { return !it.peer.Deleted && !it.peer.Dir; };
  if (ctx.progress) {
    int64_t files = 0, bytes = 0;
    for (const PullItem& it : work) {
      if (!isFile(it)) continue;
      ++files;
      bytes = addSizes(bytes, it.peer.Size);
    }
    ctx.progress->begin(files, bytes);
  }
  // Small files are asked for ahead of the one being received, so that the
  // peer's answers travel while this computer writes and syncs the files
  // before them. The answers asked for ahead never exceed a stream's
  // initial window, so the peer is never left waiting to write one, and
  // never cross a deletion or a directory, which may change what a file
  // meets here. A file that cannot be received here is refused before it
  // is asked for, unless it is small enough to be read into memory (it is
  // checked when written); one refused only when its bytes arrive is
  // skipped over if it is small. Either way the stream stays usable for
  // the rest.
  // What one file asked for ahead holds in the stream's windows: its
  // bytes, its request, and the answer's header.
  auto aheadCost = [&](int j) {
    const PullItem& it = work[static_cast<size_t>(j)];
    return it.peer.Size + static_cast<int64_t>(it.path.size()) + kAskOverhead;
  };
  std::deque<int> asked;          // file items asked for and not yet received, in order
  int64_t askedAhead = 0;         // the cost of all but the first of them
  std::map<int, Error> refused;   // file items refused before they were asked for
  int nextAsk = 0;                // the first item not yet considered for asking
  std::optional<Error> askError;  // a request that could not be sent: nothing more is asked
  auto askAhead = [&] {
    for (; nextAsk < total && !askError && static_cast<int>(asked.size()) < kAskAheadFiles; ++nextAsk) {
      const PullItem& next = work[static_cast<size_t>(nextAsk)];
      if (!isFile(next)) break;
      if (!asked.empty() && askedAhead + aheadCost(nextAsk) > kAskAheadBytes) break;
      // A small file is checked when its bytes are written (they are read
      // off the stream whatever happens to them).
      if (Status ok = next.peer.Size <= kBufferedFile ? Status() : checkReceivable(f, next.path); !ok) {
        refused.emplace(nextAsk, ok.error());
        continue;
      }
      if (Status sent = session.requestFile(f.id(), next.path); !sent) {
        askError = sent.error();
        break;
      }
      if (!asked.empty()) askedAhead += aheadCost(nextAsk);
      asked.push_back(nextAsk);
    }
  };
  // Files received whole wait here, in order, while they are synced, and
  // then go into place one after another, before any other kind of item is
  // applied; so every change still lands in the order of the work list.
  std::deque<Pending> placing;
  std::optional<SyncPool> pool;  // after `placing`: its threads end before the files go
  // Counts item `i`'s outcome; false when the pull must stop.
  auto settle = [&](int i, const Status& st) {
    if (const PullItem& it = work[static_cast<size_t>(i)]; ctx.progress && isFile(it)) {
      ctx.progress->settled(i, it.peer.Size);
    }
    if (st) {
      ++out.applied;
      return true;
    }
    const std::string& path = work[static_cast<size_t>(i)].path;
    logf("[%s] %s: %s", f.logLabel().c_str(), path.c_str(), st.error().message().c_str());
    if (out.result) out.result = Error::wrap(path, st.error());
    return !isConnError(st.error()) && !stopsPull(st.error());
  };
  auto placeOldest = [&] {
    Pending p = std::move(placing.front());
    placing.pop_front();
    p.job->done.wait();
    if (p.job->error) return settle(p.item, *p.job->error);
    return settle(p.item, placeReceived(f, p.file ? *p.file : *p.job->made, &dirs));
  };
  auto placeAll = [&] {
    while (!placing.empty()) {
      if (!placeOldest()) return false;
    }
    return true;
  };
  bool stopped = false;
  for (int i = 0; i < total && !stopped; ++i) {
    const PullItem& it = work[static_cast<size_t>(i)];
    if (ctx.setStatus) ctx.setStatus(strf("Syncing with %s (%d of %d)", ctx.peerName.c_str(), i + 1, total));
    if (!isFile(it)) {
      stopped =
          !placeAll() || !settle(i, it.peer.Deleted ? applyDelete(f, it.path, it.peer) : applyDir(f, it.path, it.peer));
      continue;
    }
    // Every item before this one is done or waits in `placing`, so with
    // nothing asked for, this is the next file to ask for.
    if (asked.empty() && nextAsk < i) nextAsk = i;
    askAhead();
    Status st;
    std::unique_ptr<ReceivedFile> received;
    std::optional<std::string> buffered;  // a small file's bytes, written by the pool
    FileHeader header;
    if (auto r = refused.find(i); r != refused.end()) {
      st = r->second;
      refused.erase(r);
    } else if (asked.empty() || asked.front() != i) {
      // Its request could not be sent: the stream is broken.
      st = askError.value_or(Error(kErrClosed));
    } else {
      st = session.receiveFile(
          [&](const FileHeader& h, FileBody& body) -> Status {
            CountedBody counted(body, ctx.progress, i);
            header = h;
            if (h.size >= 0 && h.size <= kBufferedFile) {
              auto bytes = readBody(counted, h.size);
              if (!bytes) return bytes.error();
              buffered = std::move(bytes.value());
              return {};
            }
            auto r = receiveToTemp(f, it.path, counted, receivedEntry(h, it.peer));
            if (!r) return r.error();
            received = std::move(r.value());
            return {};
          },
          kAskAheadBytes);
      asked.pop_front();
      if (!asked.empty()) askedAhead -= aheadCost(asked.front());
    }
    if (st && (received || buffered)) {
      if (!pool) pool.emplace();
      std::shared_ptr<SyncPool::Job> job =
          received ? pool->submit(received.get())
                   : pool->submitWrite(f, it.path, receivedEntry(header, it.peer), std::move(*buffered));
      placing.push_back(Pending{i, std::move(received), std::move(job)});
      if (placing.size() > kPlaceWindow) stopped = !placeOldest();
      continue;  // counted when it is in place
    }
    // The files before it are counted first.
    stopped = !placeAll() || !settle(i, st);
  }
  if (!stopped) placeAll();
  if (ctx.setStatus) ctx.setStatus("");
  dirs.syncAll();  // renames are on disk before the index records them
  (void)f.save();  // a failure is logged by the folder and retried
  session.close();
  return out;
}

}  // namespace qlm
