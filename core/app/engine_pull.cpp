// The engine's pull scheduling: which peer and folder pairs to pull, the
// back-off of a peer whose pulls fail, and the status line of a folder
// while a pull runs or after one failed.
//
// Locks: the engine's mutex is never held together with the pull queue's;
// evalPeer releases it before it enqueues, and a pull runs without it. The
// peer records are the peer book's, read and changed under its mutex taken
// inside the engine's.
#include <algorithm>
#include <optional>

#include "core/app/engine.h"
#include "core/base/heap.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/link/link.h"
#include "core/sync/folder_state.h"
#include "core/sync/progress.h"
#include "core/sync/pull.h"
#include "core/sync/sync_stream.h"

namespace qlm {
namespace {

constexpr auto kStreamOpenWait = std::chrono::seconds(20);
constexpr auto kRetrySlack = std::chrono::milliseconds(50);

// 10 s after the first failure, doubling to 160 s.
Duration backoff(int fails) { return std::chrono::seconds(5) * (1 << std::min(fails, 5)); }

}  // namespace

void Engine::startPulls() {
  pulls_ = std::make_unique<PullQueue>([this](const PullJob& job) { syncWith(job); });
  // Every accepted announcement may carry new generations.
  setAnnounceHook([this](const std::string& peer) { evalPeer(peer); });
}

void Engine::stopPulls() {
  if (pulls_) pulls_->stop();
  std::map<std::string, std::unique_ptr<Timer>> timers;
  {
    MutexLock lock(mu_);
    timers.swap(retry_);
  }
  // Destroyed outside the lock: a timer's callback may be waiting for it.
}

void Engine::setStatus(const std::string& folder, const std::string& text) { setPullStatus(folder, text, nullptr); }

void Engine::setPullStatus(const std::string& folder, const std::string& text,
                           const std::shared_ptr<TransferProgress>& progress) {
  {
    MutexLock lock(mu_);
    if (text.empty()) {
      status_.erase(folder);
      progress_.erase(folder);
    } else {
      status_[folder] = text;
      if (progress) progress_[folder] = progress;
    }
  }
  update();
}

void Engine::evalAll() {
  for (const std::string& id : book_->peerIDs()) evalPeer(id);
}

void Engine::evalPeer(const std::string& peer) {
  std::vector<PullJob> jobs;
  {
    MutexLock lock(mu_);
    if (stopped_ || !table_->link(peer)) return;
    const auto now = Clock::now();
    Clock::time_point failUntil{};
    const bool known = book_->withRecord(peer, [&](PeerRecord* r) {
      mu_.assertHeld();  // run by withRecord, before it returns
      if (!r || !r->state) return false;
      failUntil = r->failUntil;
      if (failUntil > now) return true;
      for (const FolderInfo& fi : r->state->Folders) {
        auto f = folders_.find(fi.ID);
        if (f == folders_.end() || f->second->paused()) continue;
        auto synced = r->synced.find(fi.ID);
        int64_t have = synced == r->synced.end() ? 0 : synced->second;
        if (fi.Gen != have) jobs.push_back({peer, fi.ID, fi.Gen});
      }
      return true;
    });
    if (!known) return;
    if (failUntil > now) {
      // Backed off: look again just after the back-off ends.
      std::unique_ptr<Timer>& t = retry_[peer];
      if (!t) t = std::make_unique<Timer>();
      if (!t->pending()) t->start(failUntil - now + kRetrySlack, [this, peer] { evalPeer(peer); });
      return;
    }
  }
  for (PullJob& j : jobs) {
    if (pulls_) pulls_->enqueue(std::move(j));
  }
}

void Engine::syncWith(const PullJob& job) {
  std::shared_ptr<FolderState> folder;
  std::shared_ptr<Link> link;
  std::string name;
  {
    MutexLock lock(mu_);
    auto f = folders_.find(job.folder);
    link = table_->link(job.peer);
    const bool known = book_->withRecord(job.peer, [](PeerRecord* rec) { return rec != nullptr; });
    if (f == folders_.end() || !known || !link || f->second->paused()) return;
    folder = f->second;
    name = book_->deviceName(job.peer);
  }
  // The figures change with every byte; the interface hears of it once a second.
  auto progress = std::make_shared<TransferProgress>([this] { update(); });
  std::shared_ptr<Stream> opened;  // registered with the folder while the pull runs
  PullContext ctx;
  ctx.folder = folder.get();
  ctx.peerID = job.peer;
  ctx.peerName = name;
  ctx.now = [this] { return wallNanos(); };
  ctx.progress = progress.get();
  ctx.openStream = [&]() -> Result<std::unique_ptr<Stream>> {
    auto s = link->open(kStreamOpenWait);
    if (!s) return s.error();
    opened = std::move(s.value());
    if (!folder->addStream(opened.get())) {
      opened->close();
      return Error(kErrFolderPaused);
    }
    // The pull's handle on a stream the folder shares: a pause closes it.
    return std::unique_ptr<Stream>(std::make_unique<ForwardingStream>(opened));
  };
  ctx.setStatus = [this, id = job.folder, progress](const std::string& text) { setPullStatus(id, text, progress); };
  PullOutcome out = pull(ctx);
  if (opened) folder->removeStream(opened.get());
  // Both indexes the pull compared, and its list of work, are freed now.
  releaseFreeMemory();

  if (folder->paused()) {
    // Paused meanwhile: neither a success nor a failure. The generation is
    // not recorded, so the folder is pulled again once it is resumed.
    setPullStatus(job.folder, "", nullptr);
    if (out.applied > 0) kickAll();
    return;
  }
  bool failed = !out.result.ok();
  // The peer announces the folder but does not serve it now (paused there):
  // no reason to hold back its other folders. Tried again when its next
  // announcement comes.
  const bool notServed = failed && out.result.error().is(kErrNotServed);
  {
    MutexLock lock(mu_);
    std::optional<Duration> delay;  // set when the record exists and the pull failed
    const bool known = book_->withRecord(job.peer, [&](PeerRecord* r) {
      if (!r) return false;
      if (!failed) {
        r->fails = 0;
        r->synced[job.folder] = job.gen;
      } else if (!notServed) {
        ++r->fails;
        delay = backoff(r->fails);
        r->failUntil = Clock::now() + *delay;
      }
      return true;
    });
    progress_.erase(job.folder);
    if (known && !failed) {
      status_.erase(job.folder);
    } else if (known) {
      status_[job.folder] = "Problem syncing with " + name + ": " + out.result.error().message();
      if (delay) {
        logf("[%s] sync with %s failed: %s (retry in %s)", folder->logLabel().c_str(), name.c_str(),
             out.result.error().message().c_str(), goDuration(*delay).c_str());
      } else {
        logf("[%s] sync with %s failed: %s (retry at its next announcement)", folder->logLabel().c_str(), name.c_str(),
             out.result.error().message().c_str());
      }
    }
  }
  if (failed && !notServed) evalPeer(job.peer);
  // What was applied changed this computer's state: the peers hear of it.
  if (out.applied > 0) kickAll();
  update();
}

}  // namespace qlm
